// Starting rank processes, locally or through a remote shell command.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zr {

// How far a started process stands apart from the launcher. Either way it
// leads a process group of its own, which is how it is signalled.
//  - kGroup: stays in the launcher's session (a remote shell, which may
//    need the terminal to ask for a password);
//  - kSession: leads a session of its own, without a controlling terminal.
//    Where the kernel shares the CPU out by session, each rank then gets a
//    share of its own, as under other launchers, instead of all ranks
//    splitting one share with the launcher: ranks that spin in their
//    start-up ran several times slower on a busy machine.
enum class Detach { kGroup, kSession };

// Forks and execs argv (searched in PATH) with exactly `env`. The child gets
// default signal handling and SIGKILL when the launcher dies; out_fd and err_fd, when not -1, become its standard output
// and error, and in_fd its standard input (else /dev/null). With `dir` it
// starts there. keep_fd, when not -1, is the one more descriptor the child
// takes across exec, under the number spawn_kept_descriptor() gives, while
// every other descriptor of the launcher stays out of it. Returns the pid,
// or -1 with errno when the process cannot be made. A failed exec or chdir
// shows as exit status 127 after a message on standard error. With
// `affinity` the child binds itself to those CPUs before exec; a binding
// the kernel refuses fails the start the same way.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd = -1, int err_fd = -1, int in_fd = -1,
                    const char* dir = nullptr, int keep_fd = -1,
                    Detach detach = Detach::kGroup, const cpu_set_t* affinity = nullptr);

// Agents name their host in the message of a failed exec or chdir
// ("cannot run 'prog' on HOST: ..."), so that the user knows where the
// program is missing. Called once, before any process starts.
void name_host_in_start_failures(const std::string& host);

// Keeps five descriptors for starting processes, best while descriptor
// numbers are still low (spawn_process does it on first use otherwise).
// False with errno when they cannot be opened.
bool reserve_spawn_slots();

// The number a started process finds its keep_fd under (above 2, the same
// for every process); -1 with errno when the slots cannot be reserved.
int spawn_kept_descriptor();

}  // namespace zr
