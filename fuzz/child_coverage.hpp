// Coverage of a forked child for the fuzzer in its parent.
//
// The fuzzer reads the coverage counters of its own process only. A harness
// that runs the code under test in a forked child calls share_child_coverage
// before the fork, hand_over_coverage in the child as it ends, and
// take_over_coverage in the parent once the child has ended: the child's
// counters then count as the parent's for that input.
#pragma once

namespace fuzzcov {

void share_child_coverage();
void hand_over_coverage();
void take_over_coverage();

}  // namespace fuzzcov
