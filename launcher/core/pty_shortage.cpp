/*
 * Judges an errno by exclusion, so any nonzero value but the three listed counts as a shortage,
 * and words the message for it.
 */
#include "pty_shortage.hpp"

#include <errno.h>
#include <string.h>

namespace zr {

bool pty_shortage(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return false;
    default:
      return err != 0;
  }
}

std::string pty_shortage_text(int32_t rank, const std::string& call, int err) {
  // Null for a number it does not know, hence the fallback text below.
  const char* why = strerrordesc_np(err);
  return "no pseudo-terminal to be had for rank " + std::to_string(rank) + "'s output (" + call +
         ": " + (why != nullptr ? why : "unknown error") +
         "); the rest of this host's ranks write to pipes";
}

}  // namespace zr
