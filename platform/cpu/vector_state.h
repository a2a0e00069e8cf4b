#pragma once
// ISA-L picks AVX2 and AVX-512 code at run time and can return with the
// upper halves of the vector registers still in use. Until they are
// cleared, every SSE instruction that follows (this program's own vector
// code, and its scalar floating point, which uses the same registers) pays
// for merging them: the running sums that undo a ZIP prediction ran five
// times slower after an inflate than on their own.
namespace psdsplit {

// Clears the upper halves (vzeroupper) where the processor has them;
// nothing elsewhere. Call after each call into ISA-L.
void settle_vector_state();

}  // namespace psdsplit
