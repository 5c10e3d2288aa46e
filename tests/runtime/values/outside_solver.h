// Outside solvers that read what the export writes (glpsol for LP and MPS, cbc for MPS):
// found in the usual program folders, run without a shell, their optimum read from
// their reports; and the rewrites of our files into what each reader knows.
#ifndef KAVRI_TESTS_OUTSIDE_SOLVER_H
#define KAVRI_TESTS_OUTSIDE_SOLVER_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// The program's path, or "" where it is not installed.
inline std::string outside_program(const std::string &name) {
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs args[0] with the arguments, its standard output and errors into `log`; true when
// it ended with status 0.
inline bool run_outside(std::vector<std::string> args, const std::string &log) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first line of `file` that holds `key`; "" when none.
inline std::string line_with(const std::string &file, const std::string &key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.find(key) != std::string::npos) return line;
  return "";
}

// glpsol's optimum of an LP ("--lp") or free MPS ("--freemps") file; NAN on failure.
// `work` names its report (work + ".sol") and log.
inline double glpsol_optimum(const std::string &glpsol, const char *format, const std::string &file,
                             const std::string &work, bool maximise) {
  if (!run_outside({glpsol, format, file, maximise ? "--max" : "--min", "-o", work + ".sol"}, work + ".log"))
    return NAN;
  const std::string line = line_with(work + ".sol", "Objective:");  // "Objective:  NAME = VALUE (MAXimum)"
  const size_t eq = line.find('=');
  return eq == std::string::npos ? NAN : std::strtod(line.c_str() + eq + 1, nullptr);
}

// cbc's optimum of an MPS file; NAN when it finds none. cbc reads no objective sense
// from the file: a maximisation is asked on its command line. Its preprocessing is off:
// it aborts on a small MIP with a set and a semi-continuous column.
inline double cbc_optimum(const std::string &cbc, const std::string &file, const std::string &work, bool maximise) {
  std::vector<std::string> args = {cbc, file};
  if (maximise) args.push_back("-max");
  for (const char *a : {"-preprocess", "off", "-solve", "-solu"}) args.push_back(a);
  args.push_back(work + ".sol");
  if (!run_outside(args, work + ".log")) return NAN;
  const std::string key = "Optimal - objective value";  // the solution file's first line
  const std::string line = line_with(work + ".sol", key);
  return line.rfind(key, 0) == 0 ? std::strtod(line.c_str() + key.size(), nullptr) : NAN;
}

// Copies a text file line by line through edit(line), which may change the line; it is
// left out when edit returns false.
template <class Edit>
void copy_lines(const std::string &from, const std::string &to, Edit edit) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string line;
  while (std::getline(in, line))
    if (edit(line)) out << line << '\n';
}

// The MPS file without what glpsol's reader refuses: empty lines and the OBJSENSE section.
inline void mps_for_glpsol(const std::string &from, const std::string &to) {
  copy_lines(from, to, [](std::string &line) { return !line.empty() && line != "OBJSENSE" && line != " MAXIMIZE"; });
}

#endif
