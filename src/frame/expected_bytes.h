#pragma once
// The bytes a write must have put on the flash, for the read-back after it: the
// flash writer feeds what it reads back from the device, in order, and asks
// whether that is what was checked.

#include <cstddef>
#include <cstdint>

namespace frame {

class ExpectedBytes {
 public:
  virtual ~ExpectedBytes() = default;
  // A new attempt: forget what was fed.
  virtual void Begin() = 0;
  // Bytes read back from the flash, in order from the image's first byte.
  virtual void Feed(const uint8_t* data, std::size_t n) = 0;
  // True when every byte of the image was fed and all equal the expected ones.
  virtual bool Matches() = 0;
};

}  // namespace frame
