#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace qen {

// Base of the player's own errors: remembers where it was raised, so that the
// log line of whoever catches it can say where it came from.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), _where(where) {}

  const std::source_location& where() const noexcept { return _where; }

 private:
  std::source_location _where;
};

// A file or folder operation failed; carries the path it was about.
class FileSystemError : public Error {
 public:
  FileSystemError(const std::string& message, const std::string& path,
                  std::source_location where = std::source_location::current())
      : Error(message + ", path = '" + path + "'", where), _message(message), _path(path) {}

  const std::string& message() const noexcept { return _message; }
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _message;
  std::string _path;
};

// Content of an unexpected kind (a document whose top level is no object).
class TypeError : public Error {
 public:
  using Error::Error;
};

// Malformed input data (invalid JSON, a document nested too deeply).
class FormatError : public Error {
 public:
  using Error::Error;
};

}  // namespace qen
