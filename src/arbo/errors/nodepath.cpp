// Node paths of log entries; see nodepath.h.
#include "arbo/errors/nodepath.h"

#include <Python.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/growable.h"

namespace krux {

struct NodePathText {
    size_t refs;      // the entries and the thread's memory holding it
    size_t used;      // bytes written; holders read a prefix of them
    size_t capacity;  // bytes allocated for bytes[]
    char bytes[1];
};

namespace {

// xmlGetNodePath writes "prefix:name" into a buffer of 100 bytes, of which it lets snprintf use 99.
constexpr size_t kQualifiedNameBuffer = 99;
// How far from the previous path's end a node may be for that path to be built on: the node or one of its
// nearest ancestors must be among the previous path's last elements.
constexpr size_t kNear = 4;

NodePathText* newText(size_t capacity) noexcept {
    auto* text = static_cast<NodePathText*>(PyMem_RawMalloc(offsetof(NodePathText, bytes) + capacity + 1));
    if (!text) return nullptr;
    text->refs = 1;
    text->used = 0;
    text->capacity = capacity;
    return text;
}

void releaseText(NodePathText* text) noexcept {
    if (text && --text->refs == 0) PyMem_RawFree(text);
}

// One element of the path made last.
struct PathLevel {
    const xmlNode* node;  // the element at this depth
    size_t end;           // where its step ends in the text
    int preceding;        // its element siblings before it that xmlGetNodePath counts for its index
    bool indexed;         // whether its step carries an index
};

// What a thread remembers of the path it made last, while a NodePathScope is active there.
struct PathMemory {
    bool active = false;                        // whether the innermost NodePathScope alive on the thread is active
    NodePathText* text = nullptr;               // counted: the last path's bytes, or nullptr
    GrowableArray<PathLevel> levels;            // its elements, the root's first; empty when forgotten
    GrowableArray<const xmlNode*> chain;        // scratch: the elements of the path being made, deepest first
    GrowableArray<char> steps;                  // scratch: the steps being added to a remembered path
    bool parseReport = false;                   // a report of the parse that builds the tree is being made
    const xmlNode* open = nullptr;              // an element that parse has not closed, or nullptr
};
thread_local PathMemory tMemory;

void forget(PathMemory& memory) noexcept {
    memory.levels.clear();
    releaseText(std::exchange(memory.text, nullptr));
}

bool isDocument(const xmlNode* node) noexcept {
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// The element whose step stands for every element: one in a default namespace, which a path cannot name.
bool isGeneric(const xmlNode* element) noexcept { return element->ns && !element->ns->prefix; }

// Whether xmlGetNodePath counts other for element's index.
bool counts(const xmlNode* element, const xmlNode* other) noexcept {
    if (other->type != XML_ELEMENT_NODE) return false;
    if (isGeneric(element)) return true;
    if (!xmlStrEqual(element->name, other->name)) return false;
    return other->ns == element->ns ||
           (other->ns && element->ns && xmlStrEqual(element->ns->prefix, other->ns->prefix));
}

// Whether a and b count the same siblings.
bool countSame(const xmlNode* a, const xmlNode* b) noexcept {
    if (isGeneric(a) || isGeneric(b)) return isGeneric(a) && isGeneric(b);
    if (!xmlStrEqual(a->name, b->name) || !a->ns != !b->ns) return false;
    return !a->ns || xmlStrEqual(a->ns->prefix, b->ns->prefix);
}

bool followedByCounted(const xmlNode* element) noexcept {
    for (const xmlNode* other = element->next; other; other = other->next)
        if (counts(element, other)) return true;
    return false;
}

// element's level: its counted siblings before it, found up to `known` (an earlier sibling whose count is
// `knownPreceding`) when the walk meets it.
PathLevel levelOf(const xmlNode* element, const xmlNode* known, int knownPreceding) noexcept {
    int preceding = 0;
    for (const xmlNode* other = element->prev; other; other = other->prev) {
        if (other == known && countSame(element, other)) {
            preceding += 1 + knownPreceding;
            break;
        }
        if (counts(element, other)) ++preceding;
    }
    return PathLevel{element, 0, preceding, preceding > 0 || followedByCounted(element)};
}

// Appends "/name" or "/name[n]" for level to out.
bool writeStep(GrowableArray<char>& out, const PathLevel& level) noexcept {
    const xmlNode* element = level.node;
    char qualified[kQualifiedNameBuffer + 1];
    const char* name = reinterpret_cast<const char*>(element->name);
    if (element->ns) {
        if (element->ns->prefix) {
            std::snprintf(qualified, kQualifiedNameBuffer, "%s:%s",
                          reinterpret_cast<const char*>(element->ns->prefix), name);
            name = qualified;
        } else {
            name = "*";
        }
    }
    size_t length = std::strlen(name);
    char index[16] = "";
    if (level.indexed) std::snprintf(index, sizeof(index), "[%d]", level.preceding + 1);
    size_t indexLength = std::strlen(index);
    return out.push('/') && out.append(name, length) && out.append(index, indexLength);
}

// Makes path from the first prefixEnd bytes of the remembered text followed by the scratch steps, and
// remembers it; false when memory ran out.
bool rememberPath(PathMemory& memory, size_t prefixEnd, NodePath* path) noexcept {
    size_t added = memory.steps.size();
    NodePathText* text = memory.text;
    if (!text || (added && (text->used != prefixEnd || text->capacity - prefixEnd < added))) {
        size_t length = prefixEnd + added;
        NodePathText* grown = newText(std::max<size_t>(2 * length, 64));
        if (!grown) return false;
        if (prefixEnd) std::memcpy(grown->bytes, text->bytes, prefixEnd);
        grown->used = prefixEnd;
        releaseText(std::exchange(memory.text, grown));
        text = grown;
    }
    if (added) {
        std::memcpy(text->bytes + prefixEnd, memory.steps.data(), added);
        text->used = prefixEnd + added;
    }
    ++text->refs;
    path->text = text;
    path->length = prefixEnd + added;
    return true;
}

// Adds the steps of the scratch chain (deepest first) after the first prefixEnd bytes of the remembered path,
// as levels and as text, and makes path of them (see rememberPath). known, knownPreceding: as levelOf takes
// them, for the chain's topmost element. 0, or -1 when memory ran out.
int addChain(PathMemory& memory, size_t prefixEnd, const xmlNode* known, int knownPreceding, NodePath* path) noexcept {
    memory.steps.clear();
    for (size_t i = memory.chain.size(); i-- > 0;) {
        PathLevel level = levelOf(memory.chain[i], known, knownPreceding);
        known = nullptr;
        if (!writeStep(memory.steps, level)) return -1;
        level.end = prefixEnd + memory.steps.size();
        if (!memory.levels.push(level)) return -1;
    }
    return rememberPath(memory, prefixEnd, path) ? 0 : -1;
}

// The path of element made from its ancestors up, remembered; 0, 1 when xmlGetNodePath's own way is
// needed (a node above that is no element, or none: a tree that is not yet in the document may be put
// there later), -1 when memory ran out.
int makeAfresh(PathMemory& memory, const xmlNode* element, NodePath* path) noexcept {
    forget(memory);
    memory.chain.clear();
    const xmlNode* node = element;
    for (; node && node->type == XML_ELEMENT_NODE; node = node->parent)
        if (!memory.chain.push(node)) return -1;
    if (!node || !isDocument(node)) return 1;
    return addChain(memory, 0, nullptr, 0, path);
}

// The remembered level of node or of one of its nearest ancestors: its index, with *below the elements
// between (node included); -1 when there is none.
long findNear(const PathMemory& memory, const xmlNode* node, size_t* below) noexcept {
    size_t count = memory.levels.size();
    size_t lowest = count > kNear ? count - kNear : 0;
    for (size_t up = 0; node && node->type == XML_ELEMENT_NODE && up < kNear; ++up, node = node->parent) {
        for (size_t i = count; i-- > lowest;) {
            if (memory.levels[i].node == node) {
                *below = up;
                return static_cast<long>(i);
            }
        }
    }
    return -1;
}

// Whether the remembered levels 0..top still describe top's element and its ancestors: the same elements,
// and none whose step lacks an index has since been followed by a sibling that would give it one.
bool stillHolds(const PathMemory& memory, size_t top, const xmlNode* element) noexcept {
    for (size_t i = top + 1; i-- > 0; element = element->parent) {
        if (!element || element != memory.levels[i].node) return false;
        if (!memory.levels[i].indexed && element->next && followedByCounted(element)) return false;
    }
    return !element || isDocument(element);
}

// The path of element built on the remembered one; 0, 1 when it must be made afresh, -1 when memory ran out.
int makeFromMemory(PathMemory& memory, const xmlNode* element, NodePath* path) noexcept {
    size_t below = 0;
    long found = findNear(memory, element, &below);
    if (found < 0) return 1;
    auto top = static_cast<size_t>(found);
    const xmlNode* anchor = element;
    for (size_t i = 0; i < below; ++i) anchor = anchor->parent;
    // an open element's ancestors are open: nothing follows them (and the tree only grew meanwhile)
    if (element != memory.open && !stillHolds(memory, top, anchor)) return 1;
    // The element that was at the next depth under the same parent: a sibling before the new one, or gone.
    const xmlNode* known = nullptr;
    int knownPreceding = 0;
    if (below && top + 1 < memory.levels.size()) {
        known = memory.levels[top + 1].node;
        knownPreceding = memory.levels[top + 1].preceding;
    }
    size_t prefixEnd = memory.levels[top].end;
    while (memory.levels.size() > top + 1) memory.levels.pop();
    memory.chain.clear();
    for (const xmlNode* node = element; node != anchor; node = node->parent)
        if (!memory.chain.push(node)) return -1;
    return addChain(memory, prefixEnd, known, knownPreceding, path);
}

// xmlGetNodePath's own answer, copied.
bool plainPath(const xmlNode* node, NodePath* path) noexcept {
    xmlChar* made = xmlGetNodePath(node);
    if (!made) return true;  // no path (or no memory for one: libxml2 does not tell them apart)
    size_t length = std::strlen(reinterpret_cast<const char*>(made));
    NodePathText* text = newText(length);
    if (text) {
        std::memcpy(text->bytes, made, length);
        text->used = length;
        path->text = text;
        path->length = length;
    }
    xmlFree(made);
    return text != nullptr;
}

// The topmost node above node that is not a document.
const xmlNode* topOf(const xmlNode* node) noexcept {
    while (node->parent && !isDocument(node->parent)) node = node->parent;
    return node;
}

}  // namespace

bool nodePathOf(const xmlNode* node, NodePath* path) noexcept {
    *path = NodePath{};
    if (!node) return true;
    PathMemory& memory = tMemory;
    if (!memory.active || !memory.parseReport || node->type != XML_ELEMENT_NODE) return plainPath(node, path);
    // Only the elements of the tree the parse builds are remembered: none of them is freed while the parse
    // runs, so an address in memory is never that of a newer node. An entity's text is parsed into a tree of
    // its own (libxml2's "pseudoroot", frees it afterwards) whose reports come while the parse has an element
    // of its tree open: such a node is never matched against memory nor remembered.
    if (node != memory.open && memory.open && topOf(node) != topOf(memory.open)) return plainPath(node, path);
    int rc = memory.levels.empty() ? 1 : makeFromMemory(memory, node, path);
    if (rc == 1) rc = makeAfresh(memory, node, path);
    if (rc == 0) return true;
    forget(memory);
    return rc == 1 ? plainPath(node, path) : false;
}

const char* nodePathBytes(const NodePath& path) noexcept { return path.text ? path.text->bytes : nullptr; }

void nodePathClear(NodePath* path) noexcept {
    releaseText(std::exchange(path->text, nullptr));
    path->length = 0;
}

// A parse run inside another one (from a resolver or a reader) neither uses nor leaves the paths of the other's
// tree: its own may be freed by then, and new nodes of the outer tree take their addresses.
NodePathScope::NodePathScope(bool active) noexcept : outerActive_(std::exchange(tMemory.active, active)) {
    forget(tMemory);
}

NodePathScope::~NodePathScope() {
    forget(tMemory);
    tMemory.active = outerActive_;
}

NodePathParseReport::NodePathParseReport(bool fromParse, const xmlNode* open) noexcept
    : outerReport_(std::exchange(tMemory.parseReport, fromParse)),
      outerOpen_(std::exchange(tMemory.open, fromParse ? open : nullptr)) {}

NodePathParseReport::~NodePathParseReport() {
    tMemory.parseReport = outerReport_;
    tMemory.open = outerOpen_;
}

void forgetNodePaths() noexcept { forget(tMemory); }

}  // namespace krux
