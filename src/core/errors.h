// Errors carry a class name and a message. The name is what callers key on
// (and what survives a trip over the daemon's RPC), so every error is one
// class with a name rather than a C++ type per kind.
#pragma once

#include <stdexcept>
#include <string>

namespace velk {

class Error : public std::runtime_error {
 public:
  Error(std::string name, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string message() const { return what(); }

 private:
  std::string name_;
};

inline Error TypeError(const std::string& m) { return Error("TypeError", m); }
inline Error ValueError(const std::string& m) { return Error("ValueError", m); }
inline Error KeyError(const std::string& m) { return Error("KeyError", m); }
inline Error RuntimeError(const std::string& m) { return Error("RuntimeError", m); }
inline Error NotImplementedError(const std::string& m) { return Error("NotImplementedError", m); }
inline Error AttributeError(const std::string& m) { return Error("AttributeError", m); }
inline Error OSError(const std::string& m) { return Error("OSError", m); }

}  // namespace velk
