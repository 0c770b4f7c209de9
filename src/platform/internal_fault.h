// The one exception type of the program: an internal fault, a state the code promises can never
// occur ("the program stops with the message ..."). It is never caught inside the library; the
// program's run guard turns it into the internal-error result.
#pragma once

#include <stdexcept>
#include <string>

namespace orvanta {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

}  // namespace orvanta
