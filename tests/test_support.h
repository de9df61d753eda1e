// Helpers the tests share: temporary folders, files, and running the tool.
#pragma once

#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> list_folder(const std::string& path);

struct RunResult {
  int exit_status = -1;  // -1 unless the program exited normally
  std::string out;
  std::string err;
};

// Runs the built tool with these arguments (after argv[0]) and exactly this
// environment, standard output and error captured in files.
RunResult run_varundo(const std::vector<std::string>& args, const std::vector<std::string>& env);
