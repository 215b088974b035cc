/*
 * Gives the tests scratch directories, exact file contents and child processes. A Child starts a
 * program with its output going into a pipe; read_line and wait both draw on one buffer filled
 * from that pipe, so what one has taken the other no longer sees. The tests start their own
 * executable this way, and child_main is the other end: it echoes its words or holds the lock for
 * a while. TempDir and Child clean up in their destructors, so a test that stops early leaves
 * neither files nor a running child behind.
 */
#include "support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

#include "placement/adoption.h"
#include "placement/fs.h"
#include "placement/locations.h"

namespace wintest {
namespace fs = std::filesystem;

// The locations' own conversions.
std::string utf8(const std::wstring& w) { return placement::text_from_path(w); }
std::wstring wide(const std::string& s) { return placement::path_from_text(s).native(); }

// Creating the directory is also the test for a free name: the call fails if the entry exists, and
// another random number is tried, up to 100 times.
TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("connector-win-" + std::to_string(rd()));
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() { wintest::remove_all(path_); }

bool read_only_attributes_writable() {
  TempDir tmp;
  fs::path probe = tmp.path() / "probe";
  write_file(probe, "");
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY);
  // Asks only for the right to write attributes, which Windows grants on a read-only file.
  HANDLE h = CreateFileW(probe.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool writable = h != INVALID_HANDLE_VALUE;
  if (writable) CloseHandle(h);
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  return writable;
}

void remove_all(const fs::path& path) {
  // Read-only entries would stop fs::remove_all.
  std::error_code ec;
  // Errors go to `ec` and are dropped, since this runs in TempDir's destructor, where an exception
  // would end the program.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(path, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  // Binary mode keeps line ends as given; the tests compare "\r\n" byte for byte.
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

namespace {

// The C run time's rules: backslashes are literal unless they precede a quote.
std::wstring quote(const std::wstring& word) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the odd one escaping the quote: quote"d turns
    // into quote\"d. Before any other character they stay as they are.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

Child::Child(const fs::path& exe, std::initializer_list<std::wstring> words) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write_end = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&out_, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  // The pipe was made with both ends inheritable; this keeps the read end out of the child.
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quote(exe.native());
  for (const std::wstring& w : words) line += L" " + quote(w);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_);
  // Closed before the result is looked at. While this process held a write end, the pipe would
  // never report its end and read_more would block after the child had gone.
  CloseHandle(write_end);
  if (!ok) throw std::runtime_error("CreateProcessW " + std::to_string(GetLastError()));
}

Child::~Child() {
  if (process_.hProcess) {
    // A wait of zero only asks whether the child still runs; one that does is ended, so it cannot
    // outlive the test.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  CloseHandle(out_);
}

bool Child::read_more() {
  char buffer[4096];
  DWORD n = 0;
  // Blocks until there is output. Once the child has closed its end and the pipe is empty, the
  // read fails, and that marks the end.
  if (!ReadFile(out_, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  buffered_.append(buffer, n);
  return true;
}

std::string Child::read_line() {
  for (;;) {
    auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      // The child's standard output is in text mode, which writes each newline as CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // At the end, an unfinished last line is handed out once; later calls return an empty string.
    if (!read_more()) return std::exchange(buffered_, std::string());
  }
}

DWORD Child::wait(std::string* rest) {
  // Empties the pipe before waiting: a child blocked on a full pipe would never exit.
  while (read_more()) {
  }
  WaitForSingleObject(process_.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process_.hProcess, &status);
  if (rest) *rest = std::exchange(buffered_, std::string());
  return status;
}

int child_main(int argc, wchar_t** argv) {
  // Needs argc above 1, which wmain checks before calling.
  std::wstring_view mode = argv[1];
  if (mode == L"--child-echo-args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    return 0;
  }
  if (mode == L"--child-hold-lock" && argc == 4) {
    auto dir = placement::open_dir(argv[2]);
    if (!dir.is_ok()) return 2;
    // `r` stays in scope through the sleep, so the lock is held for that time.
    auto r = placement::TreeLock::acquire(dir.value(), placement::kLockName, argv[2], std::chrono::seconds(30),
                                          [] { return false; });
    if (!r.is_ok()) return 3;
    std::printf("locked\n");
    // Output to a pipe is buffered in full, so without the flush the parent would see "locked"
    // only when the child exits.
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    return 0;
  }
  return 64;
}

}  // namespace wintest
