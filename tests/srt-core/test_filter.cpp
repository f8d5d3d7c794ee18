// Storage of the test filter's knobs.
#include "core_fixture.h"

namespace coretest
{
bool TestFilter::pass = true;
bool TestFilter::throwOnCreate = false;
int TestFilter::rebuild = 0;
int TestFilter::rebuildOffset = 1;
loss_seqs_t TestFilter::losses;
}  // namespace coretest
