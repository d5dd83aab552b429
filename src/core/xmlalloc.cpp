// libxml2's and libxslt's allocator, and the per-thread note of memory running out.
#include "core/xmlalloc.h"

#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>

#include "core/compat_libxml.h"

namespace krux {

namespace {
thread_local constinit MemoryNotes tNotes = {0, nullptr};  // this thread's
thread_local constinit ParseCall* tParseCall = nullptr;     // borrowed: this thread's innermost parse call

// Each forwards to the C library's; a request that could have been met and came back empty is noted (the common
// path pays a test of the pointer; the note costs a thread-local increment: no lock, no allocation, no GIL).
[[gnu::cold, gnu::noinline]] void* failed() noexcept {
    noteMemoryRanOut();
    return nullptr;
}

// (the C library's malloc(0) hands out a block too: an empty answer is always memory that ran out)
void* ownMalloc(size_t size) noexcept {
    void* block = std::malloc(size);
    return __builtin_expect(block != nullptr, 1) ? block : failed();
}

// (realloc(block, 0) frees the block and may answer nullptr: no failure)
void* ownRealloc(void* block, size_t size) noexcept {
    void* moved = std::realloc(block, size);
    if (__builtin_expect(!moved, 0) && size) return failed();
    return moved;
}

char* ownStrdup(const char* text) noexcept {
    if (!text) return nullptr;  // (as libxml2's own)
    char* copy = strdup(text);
    return __builtin_expect(copy != nullptr, 1) ? copy : static_cast<char*>(failed());
}
}  // namespace

int installXmlAllocator() noexcept {
    xmlFreeFunc freeFn;
    xmlMallocFunc mallocFn;
    xmlReallocFunc reallocFn;
    xmlStrdupFunc strdupFn;
    if (xmlMemGet(&freeFn, &mallocFn, &reallocFn, &strdupFn) != 0) return -1;
    if (mallocFn == ownMalloc) return 0;  // a later start-up of the module
    // (libxml2's default strdup is its own over xmlMalloc: the three others tell whose the blocks are)
    if (freeFn != static_cast<xmlFreeFunc>(std::free) || mallocFn != static_cast<xmlMallocFunc>(std::malloc) ||
        reallocFn != static_cast<xmlReallocFunc>(std::realloc))
        return 0;
    // (freeing cannot fail: libxml2 calls the C library's free directly)
    return xmlMemSetup(static_cast<xmlFreeFunc>(std::free), ownMalloc, ownRealloc, ownStrdup) == 0 ? 0 : -1;
}

bool xmlAllocatorIsCLibrary() noexcept {
    xmlMallocFunc current = xmlMalloc;
    return current == static_cast<xmlMallocFunc>(std::malloc) || current == ownMalloc;
}

void noteMemoryRanOut() noexcept {
    MemoryNotes& notes = tNotes;
    ++notes.ranOut;
    // (from inside libxml2, whose caller goes on from where its input is: the flags only)
    if (notes.watched) compat::markParserStopped(notes.watched, XML_ERR_NO_MEMORY);
}

unsigned long long memoryRanOutCount() noexcept { return tNotes.ranOut; }

xmlParserCtxt* exchangeWatchedParse(xmlParserCtxt* parse) noexcept {
    MemoryNotes& notes = tNotes;
    xmlParserCtxt* before = notes.watched;
    notes.watched = parse;
    return before;
}

MemoryNotes* threadMemoryNotes() noexcept { return &tNotes; }

ParseCall* exchangeParseCall(ParseCall* call) noexcept { return std::exchange(tParseCall, call); }

void noteParseStopped(xmlParserCtxt* ctxt) noexcept {
    ParseCall* call = tParseCall;
    // (the fewest: an input pushed after a stop lies at that stop's depth or above, whichever stop it follows)
    if (call && call->ctxt == ctxt && ctxt->inputNr < call->inputsAtStop) call->inputsAtStop = ctxt->inputNr;
}

}  // namespace krux
