// The fake download server copies a whole file into every answer, HEAD
// included. On a machine where page faults are dear (a paravirtualised
// guest, say) a 200 MB copy into freshly mapped 4 KiB pages costs most of a
// second, so the figures would show the fake's copies rather than the
// transfer. Backing the heap's large blocks with huge pages takes that cost
// down to what a memcpy costs, for every contender alike.
#pragma once

namespace kestro::bench {

// Starts this program again with the heap tunable set, unless it is set
// already or cannot be set; returns only in the latter two cases.
void restart_with_huge_page_heap(char** argv);

}  // namespace kestro::bench
