// libxml2's and libxslt's allocator: the C library's, with every allocation that fails noted on the thread it
// failed on, where the MemoryWatch scopes (src/arbo/errors/xmlerror.h) read it. libxml2 tells of many of its
// failed allocations to no one (its XPath compiler, its function tables, libxslt's copies): noting the failure
// where it happens is what lets an operation tell a short result from a whole one.
#pragma once

#include <libxml/parser.h>

#include <utility>

namespace krux {

/// Puts krux's allocator in place through xmlMemSetup, once, where libxml2's functions are still the C library's
/// (an embedding program's own stay); before any libxml2 object exists. 0, or -1 where libxml2 refused it.
int installXmlAllocator() noexcept;
/// Whether xmlMalloc hands out the C library's own blocks (the C library's malloc, or krux's over it).
bool xmlAllocatorIsCLibrary() noexcept;

/// Notes memory that ran out on this thread (a failed allocation, or libxml2's report of one) and stops the parse
/// the innermost watch names. Allocates nothing, needs no GIL: called from inside the allocator.
void noteMemoryRanOut() noexcept;
/// How often memory ran out on this thread, as noted: a scope compares it at its end with its start.
unsigned long long memoryRanOutCount() noexcept;
/// Names the parse a failure on this thread stops (nullptr: none); returns the one named before.
xmlParserCtxt* exchangeWatchedParse(xmlParserCtxt* parse) noexcept;

/// One libxml2 call of a parse, running on this thread: how deep the parse's input stack was where krux stopped it.
/// (libxml2 2.9 may push an input on a parse krux stopped, free it and leave it on the stack: the call's watch takes
/// what lies above that depth off once libxml2 has returned, compat::forgetInputsPushedAfterStop.)
struct ParseCall {
    xmlParserCtxt* ctxt;  // borrowed: the parse
    int inputsAtStop;     // the fewest inputs its stack held at a stop in the call; INT_MAX while none came
};
/// Names the parse call running on this thread (nullptr: none); returns the one named before.
ParseCall* exchangeParseCall(ParseCall* call) noexcept;
/// Notes that ctxt's parse is being stopped: where it is the running call's, how deep its input stack is now.
/// Allocates nothing, needs no GIL.
void noteParseStopped(xmlParserCtxt* ctxt) noexcept;

/// A thread's notes of memory running out.
struct MemoryNotes {
    unsigned long long ranOut;  // times memory ran out on the thread, as noted
    xmlParserCtxt* watched;     // borrowed: the parse the innermost watch stops, or nullptr
};
/// This thread's notes (the address stays the thread's for its life: one lookup serves a scope).
MemoryNotes* threadMemoryNotes() noexcept;

/// Around user code that an operation runs from inside itself (an XPath or XSLT extension, a resolver, a parser
/// target's method): a failure noted while it runs is the user code's to handle (a MemoryError it does not
/// handle fails the callback, and so the operation, with it), so it neither counts for the operation's watches
/// nor stops the operation's parse.
class [[nodiscard]] UserCodeFailures {
public:
    UserCodeFailures() noexcept
        : notes_(threadMemoryNotes()), count_(notes_->ranOut), parse_(std::exchange(notes_->watched, nullptr)) {}
    UserCodeFailures(const UserCodeFailures&) = delete;
    UserCodeFailures& operator=(const UserCodeFailures&) = delete;
    ~UserCodeFailures() {
        notes_->ranOut = count_;
        notes_->watched = parse_;
    }

private:
    MemoryNotes* notes_;        // this thread's (the scope ends on the thread it began on)
    unsigned long long count_;  // the thread's count when the user code began
    xmlParserCtxt* parse_;      // borrowed: the parse a failure stopped before, named again afterwards
};

}  // namespace krux
