# The build's facts in one generated header, build-info.h: the version (from
# project()), where models and updates come from, the update signing key, the
# online services, and the source folder a development build reads notices from.
set(QUORVANE_MODEL_RELEASES "https://github.com/k2-fsa/sherpa-onnx/releases/download"
    CACHE STRING "Where the speech library's project publishes its release assets")
# The product's own download server: the model mirror lives under /models (the
# updater shares the server).
set(QUORVANE_DOWNLOAD_SERVER "https://downloads.quorvane.app"
    CACHE STRING "The product's own download server (model mirror, updates)")
set(QUORVANE_MODEL_MIRROR "${QUORVANE_DOWNLOAD_SERVER}/models")
# The updater's manifest, by default at the root of the same server, and the
# minisign public key that every update archive must be signed with. The
# default key's secret half does not exist: a release build passes the real
# key, so nothing installs until it does.
set(QUORVANE_UPDATE_ENDPOINT ""
    CACHE STRING "The updater's manifest address; empty: /latest.json at the download server")
if(NOT QUORVANE_UPDATE_ENDPOINT)
  set(QUORVANE_UPDATE_ENDPOINT "${QUORVANE_DOWNLOAD_SERVER}/latest.json")
endif()
set(QUORVANE_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTg1REM4QjkyOTU0MEUxRQpSV1FlRGxRcHVjaGRHT09nWlJaTEYzVWk5VzlXSjBVamVZY1dUaENNWmxlL1NCWWFmdG9zWlZNNAo="
  CACHE STRING "Update signature public key (base64 of a minisign public-key file)")

# The online services. Tests hand their own loopback addresses to the calls.
set(QUORVANE_CLAUDE_ENDPOINT "https://api.anthropic.com" CACHE STRING "Claude Messages API address (no trailing slash)")
set(QUORVANE_POSTHOG_HOST "https://us.i.posthog.com" CACHE STRING "Usage statistics ingestion address (no trailing slash)")
set(QUORVANE_POSTHOG_KEY "phc_quorvaneLocalBuildNoProjectKeyXXXXXXXXXXXXXX" CACHE STRING "Usage statistics project key")
set(QUORVANE_SURVEY_ID "0190a6f2-6c3e-4d8a-9b1f-5e2c7a4d8b31" CACHE STRING "Feedback survey id")

set(QUORVANE_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated-include")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build-info.h.in" "${QUORVANE_GENERATED_INCLUDE_DIR}/build-info.h" @ONLY)
