// The temporary directory a job of rank_program shares with its test: the
// records the ranks write (pid, start time, launch variables), the gate
// files the test creates, and the checks that no process of the job is left.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "proc_stat.hpp"
#include "text_file.hpp"

namespace zt {

using Record = std::map<std::string, std::string>;

// A fresh directory under the system's temporary directory, named
// <prefix>-XXXXXX; fails the current test if it cannot be made.
std::string make_temp_dir(const std::string& prefix);

// The rank program of the build tree, whose ranks write their records into
// a JobDir: its arguments are the directory, then what the ranks do.
std::string rank_program();
// A program that prints with stdio and never flushes (tests/stdio_rank.c):
// its arguments are the directory, then what it does.
std::string stdio_rank();

class JobDir {
 public:
  JobDir();
  // Kills every process of its records still running (a test that left
  // them has failed already), then removes the directory.
  ~JobDir();
  JobDir(const JobDir&) = delete;
  JobDir& operator=(const JobDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool exists(const std::string& name) const;
  void touch(const std::string& name) const;

  // The key=value record DIR/<name>; empty when it does not exist (yet).
  Record record(const std::string& name) const;
  // How many of DIR/<prefix>.0 .. DIR/<prefix>.<n-1> exist.
  int count(const std::string& prefix, int n) const;
  // The processes of every rank.* and child.* record written so far.
  std::vector<ProcId> processes() const;

 private:
  std::string path_;
};

}  // namespace zt
