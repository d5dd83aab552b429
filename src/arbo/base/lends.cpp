// Elements lent to documents, and their pauses (see lends.h).
#include "arbo/base/lends.h"

#include <libxml/valid.h>

#include <utility>

#include "core/treewalk.h"
#include "core/waitgraph.h"

namespace krux {

namespace {

thread_local LentElement* tInnermost = nullptr;  // the lend this thread began last and has not ended
thread_local LendsPaused* tPauses = nullptr;     // the pause this thread made last and has not ended

xmlNs*& declarationsTail(xmlNode* node, xmlNs* ownLast) noexcept { return ownLast ? ownLast->next : node->nsDef; }

// Swaps the ID and IDREF tables of doc with those of home: twice is none.
void swapTables(xmlDoc* doc, StandInTables* home) noexcept {
    std::swap(doc->ids, home->ids);
    std::swap(doc->refs, home->refs);
}

}  // namespace

void LentElement::lend(xmlDoc* doc, xmlNode* node, xmlNs* extra, unsigned flags, void* ids,
                       StandInTables* home) noexcept {
    node_ = node;
    doc_ = doc;
    flags_ = flags;
    lendIds_ = ids;
    swapsIds_ = (flags & kOwnDocument) || ids;
    home_ = node->doc != doc ? home : nullptr;
    ownLast_ = nullptr;
    if (node->type == XML_ELEMENT_NODE)
        for (xmlNs* ns = node->nsDef; ns; ns = ns->next) ownLast_ = ns;
    extra_ = extra;
    extraLast_ = nullptr;
    for (xmlNs* ns = extra; ns; ns = ns->next) extraLast_ = ns;
    inner_ = nullptr;
    outer_ = tInnermost;
    if (outer_) outer_->inner_ = this;
    tInnermost = this;
    takeOut();
}

void LentElement::end() noexcept {
    if (!node_) return;
    if (out_) putBack();
    if (tInnermost == this) tInnermost = outer_;
    if (outer_) outer_->inner_ = inner_;
    if (inner_) inner_->outer_ = outer_;
    if (extra_) {
        if (flags_ & kRebind) rebind();
        xmlFreeNsList(extra_);
    }
    if (lendIds_) xmlFreeIDTable(static_cast<xmlIDTable*>(std::exchange(lendIds_, nullptr)));
    extra_ = extraLast_ = nullptr;
    home_ = nullptr;
    node_ = nullptr;
    doc_ = nullptr;
}

void LentElement::takeOut() noexcept {
    xmlNode* node = node_;
    parent_ = node->parent;
    prev_ = node->prev;
    next_ = node->next;
    // a parent that does not list the element (a document whose children another lend set aside) keeps its list
    first_ = !prev_ && parent_ && parent_->children == node;
    last_ = !next_ && parent_ && parent_->last == node;
    if (prev_) prev_->next = next_;
    else if (first_) parent_->children = next_;
    if (next_) next_->prev = prev_;
    else if (last_) parent_->last = prev_;
    docChildren_ = doc_->children;
    docLast_ = doc_->last;
    // the document's IDs are not the subtree's: its own ones take their place, or none
    if (swapsIds_) docIds_ = std::exchange(doc_->ids, std::exchange(lendIds_, nullptr));
    if (home_) swapTables(node->doc, home_);
    if (flags_ & kOwnDocument) {
        auto* subset = reinterpret_cast<xmlNode*>(doc_->intSubset);
        if (subset && (subset->prev || subset->next || docChildren_ == subset)) {
            subset_ = subset;
            subsetPrev_ = subset->prev;
            subsetNext_ = subset->next;
            if (subsetPrev_) subsetPrev_->next = subsetNext_;
            else docChildren_ = subsetNext_;
            if (subsetNext_) subsetNext_->prev = subsetPrev_;
            else docLast_ = subsetPrev_;
            subset->prev = subset->next = nullptr;
        }
    }
    node->parent = reinterpret_cast<xmlNode*>(doc_);
    node->prev = node->next = nullptr;
    doc_->children = doc_->last = node;
    if (extra_) {
        // after the copies: what libxml2 declared on the element while it was out
        xmlNs*& tail = declarationsTail(node, ownLast_);
        extraLast_->next = tail;
        tail = extra_;
    }
    out_ = true;
}

void LentElement::putBack() noexcept {
    xmlNode* node = node_;
    if (extra_) {
        // what libxml2 declared on the element while it was out stays its own
        declarationsTail(node, ownLast_) = extraLast_->next;
        extraLast_->next = nullptr;
    }
    if (xmlNode* subset = std::exchange(subset_, nullptr)) {
        subset->prev = subsetPrev_;
        subset->next = subsetNext_;
        if (subsetPrev_) subsetPrev_->next = subset;
        else docChildren_ = subset;
        if (subsetNext_) subsetNext_->prev = subset;
        else docLast_ = subset;
    }
    if (swapsIds_) lendIds_ = std::exchange(doc_->ids, std::exchange(docIds_, nullptr));
    if (home_) swapTables(node->doc, home_);
    doc_->children = docChildren_;
    doc_->last = docLast_;
    docChildren_ = docLast_ = nullptr;
    node->parent = parent_;
    node->prev = prev_;
    node->next = next_;
    if (prev_) prev_->next = node;
    else if (first_) parent_->children = node;
    if (next_) next_->prev = node;
    else if (last_) parent_->last = node;
    out_ = false;
}

// With the element in its place: nodes of the subtree bound to a copy are bound to the declaration it
// copies, which the element sees from its ancestors again.
void LentElement::rebind() noexcept {
    auto original = [this](xmlNs* ns) -> xmlNs* {
        for (xmlNs* copy = extra_; copy; copy = copy->next)
            if (copy == ns) return static_cast<xmlNs*>(copy->_private);
        return nullptr;
    };
    walkSubtree<kWalkAllNodes>(node_, [&](xmlNode* n) {
        if (n->type != XML_ELEMENT_NODE) return;
        if (n->ns)
            if (xmlNs* ns = original(n->ns)) n->ns = ns;
        for (xmlAttr* a = n->properties; a; a = a->next)
            if (a->ns)
                if (xmlNs* ns = original(a->ns)) a->ns = ns;
    });
}

bool LentElement::innerOut() const noexcept {
    for (const LentElement* lend = inner_; lend; lend = lend->inner_)
        if (lend->out_) return true;
    return false;
}

bool anyLendOut() noexcept {
    for (const LentElement* lend = tInnermost; lend; lend = lend->outer_)
        if (lend->out_) return true;
    return false;
}

// Innermost first, so that each element goes back between the neighbours it left; out again the other way.
LendsPaused::LendsPaused(const void* tag) noexcept : tag_(tag), outer_(tPauses) {
    tPauses = this;
    for (LentElement* lend = tInnermost; lend; lend = lend->outer_) {
        if (!lend->out_) continue;
        if (!put_.push(lend)) continue;  // out of memory: that element stays out on lend
        lend->putBack();
    }
}

LendsPaused::~LendsPaused() {
    if (put_.size() && !thisThreadHasStrandedUse())
        for (size_t i = put_.size(); i-- > 0;) put_[i]->takeOut();
    tPauses = outer_;
}

LendsResumed::LendsResumed(const void* tag) noexcept {
    LendsPaused* pause = tPauses;
    while (pause && pause->tag_ != tag) pause = pause->outer_;
    if (!pause) return;
    for (size_t i = pause->put_.size(); i-- > 0;) {
        LentElement* lend = pause->put_[i];
        // an element that a later lend of this thread left out of its place stays where it is
        if (lend->out_ || lend->innerOut() || !taken_.push(lend)) continue;
        lend->takeOut();
    }
}

LendsResumed::~LendsResumed() {
    for (size_t i = taken_.size(); i-- > 0;) taken_[i]->putBack();
}

}  // namespace krux
