#pragma once

// Helpers of the Windows tests: UTF-8 and wide text, temporary directories,
// and starting this test program again as a child in one of its modes.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "placement/version.h"

namespace wintest {

std::string utf8(const std::wstring& wide);
std::wstring wide(const std::string& text);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "VERSION" decoded as the shell's run time decodes it on Windows (the ANSI
// code page), by the system's converter: no Windows interpreter runs here.
placement::Decoded ansi_text(std::string_view bytes);

// Whether a read-only file's attributes can be changed through a handle, as
// Windows allows. Wine, run by a user other than root, opens the file for
// writing to do it and is refused; the cases that clear or keep attributes of
// read-only entries skip there.
bool read_only_attributes_writable();
inline constexpr const char* kReadOnlyAttributesSkip =
    "this system refuses to change a read-only file's attributes (Wine as a user other than root)";

void remove_all(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A child process started with words quoted for the C run time's parser,
// its standard output read through a pipe.
class Child {
 public:
  Child(const std::filesystem::path& exe, std::initializer_list<std::wstring> words);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line of output without its line end; empty at the end.
  std::string read_line();
  // Waits for the end; returns the exit status, the rest of the output in `rest`.
  DWORD wait(std::string* rest = nullptr);

 private:
  PROCESS_INFORMATION process_{};
  HANDLE out_ = INVALID_HANDLE_VALUE;
  std::string buffered_;
  bool read_more();
};

// Child modes, selected by the first word; each returns the exit status.
int child_main(int argc, wchar_t** argv);

}  // namespace wintest
