#pragma once
// The system's permission for this application to record from microphones.

#include <cstdint>
#include <functional>

namespace ov::os {

// Called at most once with whether access was granted, possibly on another
// thread. The system may also drop it without calling it.
using AccessCompletion = std::function<void(bool granted)>;

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  // False when the system offers no audio capture media type at all.
  virtual bool audio_media_type_available() const = 0;
  // The raw authorisation status for audio: 0 not determined, 1 restricted,
  // 2 denied, 3 authorised; a newer system may answer other values.
  virtual int64_t authorization_status() const = 0;
  // Asks for access. While the status is not determined the system asks the
  // user and answers when the user has chosen; otherwise it answers at once
  // from the status.
  virtual void request_access(AccessCompletion completion) = 0;
};

}  // namespace ov::os
