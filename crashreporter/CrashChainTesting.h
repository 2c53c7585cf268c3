// Three calls that end in a null store, for the crash tests that look for their frames by name
// (the test programs export their symbols). Each call is followed by a store, so that no build
// turns it into a tail call and leaves its frame out.
#pragma once

extern "C" {
// Calls zvcrash_chain_f2, which calls zvcrash_chain_f3, which stores to address 0x10.
void zvcrash_chain_f1();
void zvcrash_chain_f2();
void zvcrash_chain_f3();
}
