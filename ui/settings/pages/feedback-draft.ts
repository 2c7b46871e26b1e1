// The Feedback page's fields while another page is shown: the page itself
// goes away with each switch, the settings window's page keeps this.
export const feedbackDraft = { message: "", email: "" };
