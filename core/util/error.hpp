#pragma once
// The one error type of the core. Each error class of the application is a
// subclass (or an instance) carrying its class name, a stable code where it has
// one, and the field a form error belongs to.
#include <stdexcept>
#include <string>

namespace gym {

class AppError : public std::runtime_error {
 public:
  AppError(std::string name, const std::string& message, std::string code = {}, std::string field = {})
      : std::runtime_error(message), name_(std::move(name)), code_(std::move(code)), field_(std::move(field)) {}

  const std::string& name() const noexcept { return name_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& field() const noexcept { return field_; }

 private:
  std::string name_;
  std::string code_;
  std::string field_;
};

}  // namespace gym
