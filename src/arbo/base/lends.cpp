// Elements lent to wrapper documents, and their pauses (see lends.h).
#include "arbo/base/lends.h"

namespace krux {

namespace {

thread_local LentElement* tInnermost = nullptr;  // the lend this thread began last and has not ended

}  // namespace

void LentElement::lend(xmlDoc* wrapper, xmlNode* node, xmlNs* extra) noexcept {
    node_ = node;
    wrapper_ = wrapper;
    ownLast_ = nullptr;
    if (node->type == XML_ELEMENT_NODE)
        for (xmlNs* ns = node->nsDef; ns; ns = ns->next) ownLast_ = ns;
    extra_ = extra;
    paused_ = 0;
    inner_ = nullptr;
    outer_ = tInnermost;
    if (outer_) outer_->inner_ = this;
    tInnermost = this;
    takeOut();
}

void LentElement::end() noexcept {
    if (!node_) return;
    if (!paused_) putBack();
    if (tInnermost == this) tInnermost = outer_;
    if (outer_) outer_->inner_ = inner_;
    if (inner_) inner_->outer_ = outer_;
    xmlFreeNsList(extra_);
    extra_ = nullptr;
    node_ = nullptr;
    wrapper_ = nullptr;
}

void LentElement::takeOut() noexcept {
    xmlNode* node = node_;
    parent_ = node->parent;
    prev_ = node->prev;
    next_ = node->next;
    if (prev_) prev_->next = next_;
    else if (parent_) parent_->children = next_;
    if (next_) next_->prev = prev_;
    else if (parent_) parent_->last = prev_;
    node->parent = reinterpret_cast<xmlNode*>(wrapper_);
    node->prev = node->next = nullptr;
    wrapper_->children = wrapper_->last = node;
    if (extra_) (ownLast_ ? ownLast_->next : node->nsDef) = extra_;
}

void LentElement::putBack() noexcept {
    xmlNode* node = node_;
    if (extra_) (ownLast_ ? ownLast_->next : node->nsDef) = nullptr;
    wrapper_->children = wrapper_->last = nullptr;
    node->parent = parent_;
    node->prev = prev_;
    node->next = next_;
    if (prev_) prev_->next = node;
    else if (parent_) parent_->children = node;
    if (next_) next_->prev = node;
    else if (parent_) parent_->last = node;
}

LentElement* LentElement::outermost() noexcept {
    LentElement* lend = tInnermost;
    while (lend && lend->outer_) lend = lend->outer_;
    return lend;
}

// Innermost first, so that each element goes back between the neighbours it left; lent again the other way.
void LentElement::pause() noexcept {
    if (paused_++ == 0) putBack();
}

void LentElement::unpause() noexcept {
    if (--paused_ == 0) takeOut();
}

LendsPaused::LendsPaused() noexcept {
    for (LentElement* lend = tInnermost; lend; lend = lend->outer_) lend->pause();
}

LendsPaused::~LendsPaused() {
    for (LentElement* lend = LentElement::outermost(); lend; lend = lend->inner_) lend->unpause();
}

// Only pauses in effect are undone (a lend that began inside the pause is in effect already).
LendsResumed::LendsResumed() noexcept {
    for (LentElement* lend = LentElement::outermost(); lend; lend = lend->inner_) {
        if (!lend->paused_) continue;
        ++lend->resumed_;
        lend->unpause();
    }
}

LendsResumed::~LendsResumed() {
    for (LentElement* lend = tInnermost; lend; lend = lend->outer_) {
        if (!lend->resumed_) continue;
        --lend->resumed_;
        lend->pause();
    }
}

}  // namespace krux
