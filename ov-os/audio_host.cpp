/*
 * Maps each host error kind to a fixed English sentence, which HostError::text shows when an error
 * carries no message of its own. The strings are static literals, so the returned views stay valid
 * for the whole run.
 */
#include "ov-os/audio_host.h"

namespace ov::os {

// The switch has no default case: Other, and any value outside the enumeration, falls out of it
// and reaches the generic sentence below. A kind added later without a case of its own gets that
// sentence too.
std::string_view host_error_description(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case HostErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case HostErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case HostErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case HostErrorKind::InvalidArgument:
      return "Invalid input or argument.";
    case HostErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case HostErrorKind::RealTimeRefused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case HostErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case HostErrorKind::ConfigurationInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case HostErrorKind::ConfigurationNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case HostErrorKind::OperationNotSupported:
      return "The requested operation is not supported.";
    case HostErrorKind::BufferUnderrunOrOverrun:
      return "A buffer underrun or overrun occurred.";
    case HostErrorKind::BackendUnclassified:
      return "The audio backend returned an unclassified error.";
    // Other has no sentence of its own and deliberately shares the fallback with unmatched values.
    case HostErrorKind::Other:
      break;
  }
  return "An error occurred.";
}

}  // namespace ov::os
