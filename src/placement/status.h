#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace placement {

// Where an error code comes from: the C library's errno, or Windows'
// GetLastError(), whose numbers mean other things.
enum class ErrorSpace { kErrno, kWin32 };

// The outcome of a placement step: the operation and the path it failed on,
// with the system's error code, or an interruption of the process.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string op, std::filesystem::path path, int error_number) {
    return Status(Kind::kError, std::move(op), std::move(path), error_number);
  }
  static Status win32_error(std::string op, std::filesystem::path path, unsigned long code) {
    Status s(Kind::kError, std::move(op), std::move(path), static_cast<int>(code));
    s.space_ = ErrorSpace::kWin32;
    return s;
  }
  // A failure without a system error number (a version file that does not
  // decode, a copy that failed on some entries).
  static Status failure(std::string op, std::filesystem::path path, std::string detail) {
    Status s(Kind::kError, std::move(op), std::move(path), 0);
    s.detail_ = std::move(detail);
    return s;
  }
  static Status interrupted() { return Status(Kind::kInterrupted, "interrupted", {}, 0); }
  // A start that must not go on, with the one line that says why.
  static Status refused(std::string message) {
    Status s(Kind::kRefused, "refused", {}, 0);
    s.detail_ = std::move(message);
    return s;
  }

  bool is_ok() const { return kind_ == Kind::kOk; }
  bool is_interrupted() const { return kind_ == Kind::kInterrupted; }
  bool is_refused() const { return kind_ == Kind::kRefused; }
  // The error code, in error_space(): errno or a Windows error code.
  int error_number() const { return error_number_; }
  ErrorSpace error_space() const { return space_; }
  // The system's text for a code, from the one table that matches its space.
  static std::string system_message(ErrorSpace space, int error_number);
  const std::filesystem::path& path() const { return path_; }
  const std::string& op() const { return op_; }
  // "rename /home/u/x: Directory not empty"
  std::string to_string() const;

 private:
  enum class Kind { kOk, kError, kInterrupted, kRefused };
  Status() = default;
  Status(Kind kind, std::string op, std::filesystem::path path, int error_number)
      : kind_(kind), op_(std::move(op)), path_(std::move(path)), error_number_(error_number) {}

  Kind kind_ = Kind::kOk;
  std::string op_;
  std::filesystem::path path_;
  int error_number_ = 0;
  ErrorSpace space_ = ErrorSpace::kErrno;
  std::string detail_;
};

// A value, or the status that says why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(Status status, T value = T{}) : status_(std::move(status)), value_(std::move(value)) {}

  bool is_ok() const { return status_.is_ok(); }
  const Status& status() const { return status_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  Status status_;
  T value_;
};

}  // namespace placement
