// Which tree a proxy keeps alive, known without walking the tree: the bookkeeping behind the rule that a
// detached tree goes with its last proxy.
//
// Every proxy carries a ticket (KruxElement::liveness): 0 "unknown", 1 "attached to a document", or the
// handle of a tree record that counts the live proxies of one detached tree. When a proxy dies, an attached
// ticket needs nothing and a record ticket one decrement; only when a record drops to zero (or the ticket
// is unknown) does the full check (proxy.cpp: freeUnreferencedSubtree) climb and scan, and then it frees
// the tree or finds what keeps it, which pays for the walk.
//
// Tickets are found by climbing from the node to the nearest element that carries a hint: elements keep one
// in their `content` field, which libxml2 leaves unused for elements except for XPath's document-order
// stamps (negative numbers, which simply replace a hint). A hint is a tagged non-negative number, never a
// pointer: nobody dereferences it, XPath's ordering reads it as "no stamp", and it is only trusted when its
// tag and its record's generation match. Each climb writes the answer into the elements it passed, so a
// node is climbed past once per change of its place; not while the document's guard has a reader with the GIL
// released (or a change with it released), since such a reader's XPath sort reads `content` meanwhile.
//
// Invariants (all under the GIL):
//  - a record counts exactly the live proxies whose ticket names it, and all of them are in one detached
//    tree (a top and its siblings); "attached" tickets belong to nodes of a document's tree;
//  - an element's valid hint names the record (or "attached") of its current place;
//  - every operation that gives a node a new place, or cuts it out, ends with moveNodeToDocument or
//    freeUnreferencedSubtree, which re-home the subtree's hints and tickets (livenessRehome);
//  - only the full check frees: a wrong hint or count can keep a tree longer, never free a used one.
#pragma once

#include <libxml/tree.h>

#include <cstdint>

#include "krux/arbo.h"

namespace krux {

/// Ticket of a proxy whose node's tree is not known: its death runs the full check.
constexpr uint64_t kLivenessUnknown = 0;
/// Ticket of a proxy whose node was in a document's tree.
constexpr uint64_t kLivenessAttached = 1;

/// Gives a newly registered proxy the ticket of its node's tree.
void livenessAdd(KruxElement* proxy) noexcept;

/// As livenessAdd, for a node reached from relative's node through the links of one tree (its children,
/// siblings, ancestors): the node shares relative's ticket, so nothing needs to be climbed or read.
void livenessAddBeside(KruxElement* proxy, const KruxElement* relative) noexcept;

/// Takes the ticket back from a dying proxy; true when its tree may have lost its last proxy, so that the
/// full check must run.
bool livenessDrop(KruxElement* proxy) noexcept;

/// The ticket of node's new place, for a node just linked there (or cut out, then it is a tree of its
/// own); kLivenessUnknown when it cannot be had (memory).
uint64_t livenessAnchorOf(xmlNode* node) noexcept;

/// Re-homes one node of a moved subtree: its hint and its proxy's ticket become anchor.
void livenessMoveNode(xmlNode* node, uint64_t anchor) noexcept;

/// Re-homes the whole subtree of node (node included, not its siblings) after a move.
void livenessRehome(xmlNode* node) noexcept;

/// A wrapper document that borrows a node's children opens or closes: while one is open, a climb that
/// reaches a document carrying a _private value stops without an answer.
void livenessWrapperOpened() noexcept;
void livenessWrapperClosed() noexcept;

/// Counts one node looked at by the liveness bookkeeping (climbs, scans, re-homing).
void livenessCountStep() noexcept;

/// Nodes looked at so far by the liveness bookkeeping, and the tree records in use (tests read both).
uint64_t livenessSteps() noexcept;
uint64_t livenessRecordsInUse() noexcept;

/// Proxies counted on the tree record a ticket names, -1 when the record is not in use.
int64_t livenessRecordProxies(uint64_t ticket) noexcept;

/// The registry's counters as the test-only module reads them (capsule krux.arbo._liveness_probe, published
/// by test builds only).
struct LivenessProbe {
    uint64_t (*steps)();                  // livenessSteps
    uint64_t (*recordsInUse)();           // livenessRecordsInUse
    int64_t (*recordProxies)(uint64_t);   // livenessRecordProxies
};

}  // namespace krux
