#pragma once
// The capture facility on ALSA. Devices are the PCMs that ALSA's name hints
// list for input, named by their ALSA name ("default", "sysdefault:CARD=PCH").
#include <memory>

#include "core/capture.h"

namespace core::audio {

std::shared_ptr<CaptureHost> alsa_capture_host();

}  // namespace core::audio
