// ID records.
//
// The rule. A record in a document's ID table points at a live attribute of that document of the ID type, and
// such an attribute has at most one record; in the document's tree every ID attribute has one, under its key
// (idKey), unless another attribute's record holds that key (then it is no ID: a later duplicate, as libxml2's
// parser leaves it).
//
// How it holds by construction. Frees: libxml2 reports every node it frees to the node deregistration
// callback, on every path (xmlFreeProp, xmlFreeNodeList, xmlFreeNode, whoever calls them) and, for an
// attribute, before its own xmlRemoveID; idRecordsNodeFreed drops the record that points at an ID attribute
// there (looked for under its key when the value is one plain text, else found by address, allocating
// nothing) and takes its type away, so no record outlives its attribute whatever code freed it. Retyping: an
// attribute's type changes with its record in one place per kind of change (forgetBelow / dropIdsOfAttributes
// take the type and the record away together, fileOne gives both or neither, IdTableSetAside puts back the
// types a DTD validation wrote over the document's). libxml2 2.9's xmlRemoveID looks a record up under one key
// it works out again (the value expanded, its spaces collapsed), while each code that files records chooses a
// key of its own (the parser the value as written, copies and setters the value uncollapsed, XML Schema and
// RELAX NG the value stripped, the HTML parser the value as it stands): so krux also drops the records of
// attributes it cuts out of the tree or moves to another document. Attributes out of the tree (a subtree cut
// out, a copy not linked yet) have no records: their IDs are pending (kPendingId) and filed when the subtree
// comes into a tree, whose document's declarations also say which other attributes are IDs there
// (moveNodeToDocument, fileIdsBelow). Keys decide only what readers find. An operation that lets libxml2 or
// libxslt file records files them under their keys before it returns: the parser each element's
// (fileParsedIds), setters each attribute's (refileId), a transform, XInclude or a copy of a document whole
// subtrees' (settleIdsBelow, settleIdTable).
//
// Filings are whole. A failed allocation leaves a record filed under its key or none, and the attribute typed
// ID exactly when it has one. libxml2's table copies the keys it is given when it has no dictionary and, where
// that copy fails, files the entry under no name: no lookup or removal finds it again, and it keeps pointing at
// its attribute. So every ID table krux makes interns its keys (newIdTable, in a dictionary of the table's
// own), where a key that cannot be interned fails the filing as a whole; a table made elsewhere without one
// (libxml2's xmlAddID makes one for a document without a dictionary) is moved into one that interns the moment
// a filing in it (krux's own, addRecord, or a setter's, refileId) lands under no name, which leaves that entry
// out and takes its attribute's type (internIdTable).
//
// Tables come with the first ID. A document that collects IDs (a parse with collect_ids, a document whose
// records were settled) has no table until its first ID is filed, so that one without IDs costs what a
// document that collects none costs: kCollectsIds in xmlDoc::properties says it collects meanwhile
// (collectsIds: a table, or the bit), and its table (with its dictionary) is made right before the first
// filing, by krux's own (addRecord) or ahead of libxml2's, which would make one interning its keys in the
// document's dictionary: a start tag that may carry an ID (prepareParsedIdTable, prepareHtmlIdTable), a setter
// (prepareIdTableForAttribute), a copy from a document with a table (prepareIdTableForCopy).
//
// Readers therefore trust a record as libxml2 and libxslt do (id() in XPath and XSLT patterns, XPointer, the
// ID mapping): one table lookup, no walk.
//
// Values with several carriers. Of two declared ID attributes with one value (<a name="k" id="k">, duplicate
// ids of a real page) the first in document order holds the record, as a fresh parse files it; the others are
// no IDs (later carriers). A new carrier (set, inserted, moved in) is compared in document order with the one
// its value's record points at, and the first takes the record (settleCarriers): no walk. A document where a
// value ever had two carriers carries kIdValuesShared (set when the parser reports a redefined ID or a filing
// finds a key taken); in such a document only, dropping records in krux's own edits (cutting a subtree out,
// removing or retyping an attribute, changing a value) starts with one walk of the tree that gives each record
// of an attribute about to go to the first other carrier of its value in document order (handOverIdValues): the
// record itself changes hands, so no failed allocation can lose the value. Moving a subtree within the document's
// tree keeps its records (its attributes stay the same) and ends with such a walk that compares each carrier
// with its value's record in document order, the first winning (settleCarriers), since a record does not tell
// where its value's next carrier is: no allocation either. Documents without duplicates never walk.
//
// Moves into a tree. A subtree that comes into a document's tree from another document (or from out of the
// tree) needs its IDs filed there, which allocates: the linking operation reserves their records in the
// document's table before the node leaves its place (MovedIds::prepare), where a failed allocation fails the
// move with nothing changed, and completes them once it is there, allocating nothing (MovedIds::finish). The
// deregistration callback only drops (it may run while libxml2 has a tree half freed, so it reads nothing beyond
// the attribute and the table).
//
// libxml2 calls the callback only while its switch is on, which krux keeps so while some document holds a
// record, and only the freeing thread's own callback, which krux keeps in the slot of every thread before it
// can free a held document's attribute (see "keeping libxml2's node callbacks on" below): documents without
// IDs cost nothing. Why the callback and not libxml2's own removal: xmlFreeProp's xmlRemoveID finds a record
// only under the key it works out (the value with its spaces collapsed), which is not krux's for an HTML id
// with blanks nor for an ID a validator made of a value with tabs or newlines, and changing the keys would
// change what readers find; it copies the value before it looks, so a free that runs out of memory there
// leaves the record on a freed attribute; and attributes with records are freed outside krux's own paths
// (parser internals, XInclude, libxslt). The callback allocates nothing and sees every free. Its price is
// libxml2's, not krux's: while the switch is on, every node any thread makes or frees pays a per-thread lookup
// (a tenth of a parse's instructions), also for documents without IDs parsed beside one that has them.
#include "arbo/tree/idrecords.h"

#include <libxml/globals.h>
#include <libxml/hash.h>
#include <libxml/valid.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/compat_libxml.h"
#include "core/ref.h"
#include "core/treewalk.h"
#include "core/dicthold.h"

namespace krux {

using compat::attrType;
using compat::setAttrType;

namespace {

constexpr auto kNoType = static_cast<xmlAttributeType>(0);

// Collapses runs of blanks in place: none at either end, one space between words.
template <typename IsBlank>
void collapseBlanks(xmlChar* value, IsBlank isBlank) noexcept {
    xmlChar* to = value;
    const xmlChar* from = value;
    while (isBlank(*from)) ++from;
    while (*from) {
        if (!isBlank(*from)) {
            *to++ = *from++;
            continue;
        }
        while (isBlank(*from)) ++from;
        if (*from) *to++ = 0x20;
    }
    *to = 0;
}

// The value's one plain text node when its text is its key whichever way it is collapsed, else nullptr.
const xmlNode* plainKeyText(const xmlAttr* attr) noexcept {
    const xmlNode* text = attr->children;
    if (!text || text->next || text->type != XML_TEXT_NODE || !text->content) return nullptr;
    const xmlChar* c = text->content;
    if (!*c || *c == 0x20) return nullptr;
    for (; *c; ++c)
        if (*c == 0x9 || *c == 0xA || *c == 0xD || (*c == 0x20 && (c[1] == 0x20 || c[1] == 0))) return nullptr;
    return text;
}

// Whether list (an attribute's value) holds a character as xmlNodeListGetString reads it in line: its nullptr
// for a value that holds none is no lack of memory. Bounded: entities nest only as deep as a parse let them.
bool holdsText(xmlDoc* doc, const xmlNode* list, int depth = 0) noexcept {
    constexpr int kEntityDepth = 40;
    for (const xmlNode* n = list; n; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) return true;
        if (n->type != XML_ENTITY_REF_NODE) continue;
        xmlEntity* entity = xmlGetDocEntity(doc, n->name);
        if (entity ? depth >= kEntityDepth || holdsText(doc, entity->children, depth + 1) : n->content != nullptr)
            return true;
    }
    return false;
}

bool hasAttributes(const xmlNode* node) noexcept {
    return node->type == XML_ELEMENT_NODE || node->type == XML_XINCLUDE_START || node->type == XML_XINCLUDE_END;
}

xmlHashTable* tableOf(const xmlDoc* doc) noexcept {
    auto* table = static_cast<xmlHashTable*>(doc ? doc->ids : nullptr);
    return table && xmlHashSize(table) > 0 ? table : nullptr;
}

// Frees a record taken out of its table, as libxml2's own xmlFreeID does.
void freeRecord(void* payload, const xmlChar*) noexcept {
    auto* id = static_cast<xmlID*>(payload);
    xmlDict* dict = id->doc ? id->doc->dict : nullptr;
    if (id->value && (!dict || !xmlDictOwns(dict, id->value))) xmlFree(const_cast<xmlChar*>(id->value));
    if (id->name && (!dict || !xmlDictOwns(dict, id->name))) xmlFree(const_cast<xmlChar*>(id->name));
    xmlFree(id);
}

// Calls f(record, key) for every record of table. f may remove the record it is given (and no other) from the
// table: libxml2's scan steps past an entry removed under it.
template <typename F>
void scanRecords(xmlHashTable* table, F&& f) noexcept {
    xmlHashScan(
        table,
        [](void* payload, void* data, const xmlChar* key) noexcept {
            if (payload && key) (*static_cast<F*>(data))(static_cast<xmlID*>(payload), key);
        },
        &f);
}

// attr's key: its value's text when that is the key (borrowed from the live attribute), else made.
class KeyOf {
public:
    explicit KeyOf(const xmlAttr* attr) noexcept {
        if (const xmlNode* text = plainKeyText(attr)) key_ = text->content;
        else key_ = made_ = idKey(attr);
    }
    KeyOf(const KeyOf&) = delete;
    KeyOf& operator=(const KeyOf&) = delete;
    ~KeyOf() { xmlFree(made_); }
    const xmlChar* get() const noexcept { return key_; }  // nullptr when memory ran out

private:
    const xmlChar* key_ = nullptr;
    xmlChar* made_ = nullptr;  // owned
};

// The record filed under key in table (key may be nullptr).
xmlID* recordUnder(xmlHashTable* table, const xmlChar* key) noexcept {
    return table && key ? static_cast<xmlID*>(xmlHashLookup(table, key)) : nullptr;
}

// Takes the record filed under key out of table when it is attr's.
void takeOutFiled(xmlHashTable* table, const xmlAttr* attr, const xmlChar* key) noexcept {
    if (!table) return;
    if (!key) {  // the value it was filed under could not be copied (memory ran out): found by what it points to
        scanRecords(table, [&](xmlID* record, const xmlChar* under) {
            if (record->attr == attr) xmlHashRemoveEntry(table, under, freeRecord);
        });
        return;
    }
    auto* id = static_cast<xmlID*>(xmlHashLookup(table, key));
    if (id && id->attr == attr) xmlHashRemoveEntry(table, key, freeRecord);
}

// Whether node hangs in its document's tree (not in a cut-out subtree that only names the document).
bool inDocumentTree(const xmlNode* node) noexcept {
    while (node->parent) node = node->parent;
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

// (kIdValuesShared and kCollectsIds, the document's marks of IDs: arbo/tree/docmarks.h)

bool idValuesShared(const xmlDoc* doc) noexcept { return doc && (doc->properties & kIdValuesShared); }


// Moves doc's table into a new one that interns its keys (see the head of this file). An entry filed under no
// name is left out and freed; of those, only the one of known (an attribute just filed, alive) is followed, to
// take its type: another's may point at an attribute freed since. An entry that cannot move goes with its
// attribute's type (a named record's attribute is alive: the rule). When not even the new table can be made,
// every record goes that way and doc has no table.
void internIdTable(xmlDoc* doc, xmlAttr* known) noexcept {
    auto* old = static_cast<xmlHashTable*>(doc->ids);
    if (!old) return;
    struct Move {
        xmlHashTable* to;
        xmlAttr* known;
    } move{static_cast<xmlHashTable*>(newIdTable(doc)), known};
    xmlHashScan(
        old,
        [](void* payload, void* data, const xmlChar* name) noexcept {
            auto* id = static_cast<xmlID*>(payload);
            auto* m = static_cast<Move*>(data);
            if (!id) return;
            if (name && m->to && xmlHashAddEntry(m->to, name, id) == 0) return;
            if (id->attr && (name || id->attr == m->known)) setAttrType(id->attr, kNoType);
            freeRecord(id, nullptr);
        },
        &move);
    xmlHashFree(old, nullptr);  // its records moved or freed: only its own copies of the keys go
    doc->ids = move.to;
}

// A record of attr under key (not empty), or nullptr (a duplicate, or memory ran out). libxml2 files a record
// whose copy of the value it could not make: that one goes again; one filed under no name goes with the table
// it is in (internIdTable).
xmlID* addRecord(xmlDoc* doc, const xmlChar* key, xmlAttr* attr) noexcept {
    // (libxml2's xmlAddID would make a table that copies its keys)
    if (!doc->ids && !(doc->ids = newIdTable(doc))) return nullptr;
    xmlID* made = xmlAddID(nullptr, doc, key, attr);
    noteIdTable(doc);
    if (!made) return nullptr;
    auto* table = static_cast<xmlHashTable*>(doc->ids);
    if (!made->value) {
        xmlHashRemoveEntry(table, key, freeRecord);
        return nullptr;
    }
    if (xmlHashLookup(table, key) != made) {
        internIdTable(doc, attr);
        return nullptr;
    }
    return made;
}

// Whether a comes before b in document order (two nodes of one tree, neither an attribute, a != b). Each step up
// is paid once; of two siblings, the walk goes on from both at once and stops at the nearer of the other one
// and the end of their list.
bool precedesInTree(const xmlNode* a, const xmlNode* b) noexcept {
    size_t depthA = 0, depthB = 0;
    for (const xmlNode* n = a; n->parent; n = n->parent) ++depthA;
    for (const xmlNode* n = b; n->parent; n = n->parent) ++depthB;
    for (; depthA > depthB; --depthA)
        if ((a = a->parent) == b) return false;  // b is an ancestor of a
    for (; depthB > depthA; --depthB)
        if ((b = b->parent) == a) return true;
    while (a->parent != b->parent) {
        a = a->parent;
        b = b->parent;
    }
    // loop invariant: a and b are distinct siblings, fromA and fromB as far past them as each other
    for (const xmlNode *fromA = a->next, *fromB = b->next;; fromA = fromA->next, fromB = fromB->next) {
        if (fromA == b) return true;
        if (fromB == a || !fromA) return false;
        if (!fromB) return true;
    }
}

// Whether attribute a comes before attribute b in document order (both of elements of one tree).
bool attrPrecedes(const xmlAttr* a, const xmlAttr* b) noexcept {
    if (a->parent != b->parent) return precedesInTree(a->parent, b->parent);
    for (const xmlAttr* n = a->next; n; n = n->next)
        if (n == b) return true;
    return false;
}

// attr, a carrier in doc's tree of the value held is filed under (held->attr, another carrier, holds it): the
// value goes to whichever of the two comes first in document order, as a fresh parse files it, and the other
// is no ID (a later carrier). Since a record points at its value's first carrier, this one comparison places
// a new carrier. Allocates nothing.
void settleCarriers(xmlDoc* doc, xmlID* held, xmlAttr* attr) noexcept {
    doc->properties |= kIdValuesShared;
    xmlAttr* holder = held->attr;
    if (!attr->parent || !holder->parent || !inDocumentTree(attr->parent) || !attrPrecedes(attr, holder)) {
        setAttrType(attr, kNoType);
        return;
    }
    setAttrType(holder, kNoType);
    held->attr = attr;
    held->lineno = xmlGetLineNo(attr->parent);
    setAttrType(attr, XML_ATTRIBUTE_ID);
}

// Files attr, an ID attribute of doc with no record there, under its key; it stays an ID only when it got one
// (or its value's record, where it comes before the value's carrier). false when memory ran out (attr's value
// then has no record); a value that reads as nothing is no ID.
bool fileOne(xmlDoc* doc, xmlAttr* attr, const xmlChar* key) noexcept {
    xmlID* made = key && *key ? addRecord(doc, key, attr) : nullptr;
    if (made) return true;
    setAttrType(attr, kNoType);
    if (xmlID* held = recordUnder(static_cast<xmlHashTable*>(doc->ids), key)) {
        if (held->attr && held->attr != attr) settleCarriers(doc, held, attr);  // a duplicate
        return true;
    }
    return key ? !*key : !holdsText(doc, attr->children);
}

bool fileOne(xmlDoc* doc, xmlAttr* attr) noexcept {
    KeyOf key(attr);
    return fileOne(doc, attr, key.get());
}

}  // namespace

bool declaredId(xmlDoc* doc, xmlNode* element, xmlAttr* a) noexcept {
    if (xmlIsID(doc, element, a) == 1 || xmlIsID(nullptr, element, a) == 1) return true;
    return doc && doc->type == XML_HTML_DOCUMENT_NODE && xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>("xml:id"));
}

bool isIdIn(xmlDoc* doc, xmlNode* element, xmlAttr* a) noexcept {
    if (!a->ns && doc && !doc->intSubset && !doc->extSubset && doc->type != XML_HTML_DOCUMENT_NODE) return false;
    return xmlIsID(doc, element, a) == 1;
}

bool carriesIdValue(xmlAttr* attr) noexcept {
    if (attrType(attr) == XML_ATTRIBUTE_ID) return true;
    // (one whose value was another's or empty; a document that collects no IDs has no table)
    return attr->doc && attr->doc->ids && attr->parent && declaredId(attr->doc, attr->parent, attr);
}

namespace {

// In a document whose ID values have had several carriers, after records were dropped (or a subtree moved),
// or before the records of attributes about to go are dropped: files every ID attribute of the tree (by type
// or by the document's declarations) whose value has no record, in document order, so that a value goes to
// its first carrier, as a fresh parse files it; a later carrier of a value already held is no ID. Attributes
// for which skips(attribute) is true are left alone (they are about to go or keep what they hold); a record
// for which passes(record) is true (one about to be dropped) passes to the first other carrier of its value
// as it stands, which needs no memory, so that dropping records cannot lose a value. Nothing happens in other
// documents.
template <typename Skips, typename Passes>
void handOverIdValues(xmlDoc* doc, Skips&& skips, Passes&& passes) noexcept {
    if (!idValuesShared(doc) || !doc->ids) return;
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a; a = a->next) {
            if (attrType(a) == kPendingId || skips(a)) continue;
            if (attrType(a) != XML_ATTRIBUTE_ID && !declaredId(doc, element, a)) continue;
            KeyOf key(a);
            if (!key.get()) continue;  // (out of memory: left as it is)
            // (read each time: a filing that lands under no name moves the records into a new table)
            xmlID* held = recordUnder(static_cast<xmlHashTable*>(doc->ids), key.get());
            if (held && held->attr == a) continue;
            if (held && passes(held)) {
                held->attr = a;
                held->lineno = xmlGetLineNo(element);
                setAttrType(a, XML_ATTRIBUTE_ID);
            } else if (held) {
                setAttrType(a, kNoType);  // a later carrier
            } else {
                fileOne(doc, a, key.get());
            }
        }
    });
}

// The same where the attributes going(attribute) picks are about to go, with their records.
template <typename Going>
void handOverIdValues(xmlDoc* doc, Going&& going) noexcept {
    handOverIdValues(doc, going, [&](const xmlID* held) { return going(held->attr); });
}

void handOverIdValues(xmlDoc* doc) noexcept {
    handOverIdValues(doc, [](const xmlAttr*) { return false; });
}

// The first carrier of key in doc's tree other than attr, in document order (an attribute of the ID type or one
// the declarations make an ID), into *next, nullptr where there is none: where attr holds key's record, the one
// the record passes to as attr takes another value. false when memory ran out reading a carrier's key.
bool nextCarrierOf(xmlDoc* doc, const xmlAttr* attr, const xmlChar* key, xmlAttr** next) noexcept {
    *next = nullptr;
    if (!idValuesShared(doc)) return true;  // (no value ever had two carriers)
    bool whole = true;
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a && whole && !*next; a = a->next) {
            if (a == attr || attrType(a) == kPendingId) continue;
            if (attrType(a) != XML_ATTRIBUTE_ID && !declaredId(doc, element, a)) continue;
            KeyOf own(a);
            if (!own.get()) whole = !holdsText(doc, a->children);
            else if (xmlStrEqual(own.get(), key)) *next = a;
        }
        return whole && !*next;
    });
    return whole;
}

// Takes attr's record out of table when it is filed under key; whether it was.
bool takeOutUnder(xmlHashTable* table, const xmlAttr* attr, const xmlChar* key) noexcept {
    auto* id = static_cast<xmlID*>(xmlHashLookup(table, key));
    if (!id || id->attr != attr) return false;
    xmlHashRemoveEntry(table, key, freeRecord);
    return true;
}

// Drops the record of attr (an ID attribute being freed) without allocating. A value of one text node has its
// record (if any: krux may have dropped it already) under one of the forms a key takes (idKey: as it stands,
// its spaces collapsed, all its blanks collapsed), each made in a buffer on the stack and looked up; only a
// value with entity references, or a long one, has it looked for by what it points to, in a scan.
void dropRecordOfFreed(xmlAttr* attr) noexcept {
    xmlHashTable* table = tableOf(attr->doc);
    if (!table) return;
    if (const xmlNode* plain = plainKeyText(attr)) {  // its key whichever way it is read: the one place to look
        takeOutUnder(table, attr, plain->content);
        return;
    }
    const xmlNode* text = attr->children;
    constexpr size_t kLongest = 512;
    size_t length = 0;
    if (text && !text->next && text->type == XML_TEXT_NODE && text->content) {
        length = std::strlen(reinterpret_cast<const char*>(text->content));
        if (takeOutUnder(table, attr, text->content)) return;
    }
    if (text && !text->next && text->type == XML_TEXT_NODE && text->content && length < kLongest) {
        xmlChar key[kLongest];
        std::memcpy(key, text->content, length + 1);
        collapseBlanks(key, [](xmlChar c) { return c == 0x20; });
        if (takeOutUnder(table, attr, key)) return;
        collapseBlanks(key, [](xmlChar c) { return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD; });
        takeOutUnder(table, attr, key);
        return;  // under none of its keys: it had no record
    }
    scanRecords(table, [&](xmlID* record, const xmlChar* under) {
        if (record->attr == attr) xmlHashRemoveEntry(table, under, freeRecord);
    });
}

// ---- keeping libxml2's node callbacks on while records exist ----
//
// Once a callback is installed libxml2 looks the node callbacks up for every node it makes and frees, which
// costs parses and tree building a tenth of their time. The deregistration callback has work only for an
// attribute with a record, so libxml2's switch (core/nodecallbacks.h) is on only while some document may hold a
// record: from the first time krux finds a record in a document's ID table until xmlFreeDoc reports that document
// to the callback (before it frees the table and the tree), and while an operation that lets libxml2 or libxslt
// file and free records inside one call runs (CallbacksHeld); a callback of other code keeps it on for good.
//
// Why no record's attribute is freed with the switch off. A document is held from the first time krux finds
// a record in its table (noteIdTable) until xmlFreeDoc reports it, and every place where libxml2 files records
// is followed by such a look before anything can free what it filed: in a parse libxml2 files at the start
// tag that makes the attribute, and krux's start tag handlers (fileParsedIds, and htmlUtf8StartElement for
// HTML) look right after, before the parse can free a scratch tree of an entity's text or code run between
// events can free what it built; copies (copyNodeWhole, copyNodeListWhole, copyDocWhole,
// copyOneNode's attributes) and xmlNewNsProp and xmlSetNsProp (newAttribute, setAttribute) are followed by a
// look on every path, the paths that give the copy up too; a validator is followed by forgetRetypedIds, which
// looks; XInclude and XSLT run under a CallbacksHeld and are settled after (settleIdsBelow, settleIdTable:
// they look). Each of krux's own filings looks too, and so does documentFactory for any document that comes
// into an object. The switch goes off only when no document is held. A thread that frees an attribute of a held
// document took the document after the thread that filed the record and held it let it go (the document guard,
// or the GIL), so it reads the switch as stored then or later: on, as long as the document is held.
//
// Krux's callback on every thread that may free such an attribute (core/nodecallbacks.cpp: libxml2 keeps the
// callbacks per thread, and other code may install its own over krux's): a thread puts it into its own slot where
// it files a record or looks at a held table (noteIdTable), where it holds the switch (CallbacksHeld: XInclude and
// XSLT), and, while the switch is on (a held document keeps it on), where it takes any document's edit guard
// (every change of a tree, iterparse's chunks included) and where it frees a document (the release of a hold comes
// through the callback): one read of the switch where nothing holds it on and no other code installed a callback.

// The work of krux's callback: every node libxml2 frees passes here first.
void idRecordsNodeFreed(xmlNode* node) noexcept {
    if (node->type == XML_ATTRIBUTE_NODE) {
        auto* attr = reinterpret_cast<xmlAttr*>(node);
        if (attrType(attr) == XML_ATTRIBUTE_ID) {
            dropRecordOfFreed(attr);
            setAttrType(attr, kNoType);  // libxml2's own xmlRemoveID, which follows, has nothing left to do
        }
    } else if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
        // xmlFreeDoc reports the document before it frees its table and its tree: whatever of them is freed
        // with the switch off has no record any table keeps
        auto* doc = reinterpret_cast<xmlDoc*>(node);
        if (doc->properties & kHoldsNodeCallbacks) {
            doc->properties &= ~kHoldsNodeCallbacks;
            releaseNodeCallbacks();
        }
    }
}

}  // namespace

void installIdRecordsHook() noexcept { installNodeCallbacks(idRecordsNodeFreed); }

void markCollectsIds(xmlDoc* doc) noexcept {
    if (doc) doc->properties |= kCollectsIds;
}

void prepareIdTable(xmlDoc* doc) noexcept {
    // (out of memory, libxml2 makes a table of its own, or fails the filing)
    if (doc && !doc->ids && (doc->properties & kCollectsIds)) doc->ids = newIdTable(doc);
}

void prepareParsedIdTableSlow(xmlParserCtxt* ctxt, int nbAttributes, const xmlChar** attributes) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    bool may = doc->intSubset || doc->extSubset;  // (its declarations say which are IDs)
    bool html = doc->type == XML_HTML_DOCUMENT_NODE;
    for (int i = 0; i < nbAttributes && !may; ++i) {
        const xmlChar** at = attributes + 5 * i;  // localname, prefix, URI, value, end
        // (the prefix first, by address: the parser interns prefixes, its own "xml" is str_xml)
        may = (at[1] ? at[1] == ctxt->str_xml : html) && xmlStrEqual(at[0], BAD_CAST "id");
    }
    if (may) prepareIdTable(doc);
}

void prepareHtmlIdTable(xmlDoc* doc, const xmlChar** atts) noexcept {
    if (!doc || doc->ids || !(doc->properties & kCollectsIds) || !atts) return;
    bool may = doc->intSubset || doc->extSubset;
    for (size_t i = 0; atts[i] && !may; i += 2)
        may = xmlStrEqual(atts[i], BAD_CAST "id") || xmlStrEqual(atts[i], BAD_CAST "name") ||
              xmlStrEqual(atts[i], BAD_CAST "xml:id");
    if (may) prepareIdTable(doc);
}

void prepareIdTableForAttributeSlow(xmlDoc* doc, const xmlNs* ns, const xmlChar* name) noexcept {
    // (the answers xmlIsID can give: an xml:id, any attribute the DTD may declare, an id or name in HTML)
    bool html = doc->type == XML_HTML_DOCUMENT_NODE;
    if (doc->intSubset || doc->extSubset ||
        (xmlStrEqual(name, BAD_CAST "id") && (html || (ns && xmlStrEqual(ns->prefix, BAD_CAST "xml")))) ||
        (html && xmlStrEqual(name, BAD_CAST "name")))
        prepareIdTable(doc);
}

void prepareIdTableForCopy(xmlDoc* doc, const xmlDoc* source) noexcept {
    if (source && source->ids) prepareIdTable(doc);
}

void* newIdTable(xmlDoc*) noexcept {
    // a dictionary of the table's own: ID values kept in the document's (often the thread's shared names) would
    // stay there after the document
    xmlDict* own = xmlDictCreate();
    if (!own) return nullptr;
    xmlHashTable* table = xmlHashCreateDict(0, own);
    xmlDictFree(own);  // the table's reference keeps it, and frees it with the table
    return table;
}

void noteIdTable(xmlDoc* doc) noexcept {
    if (!doc) return;
    if (doc->properties & kHoldsNodeCallbacks) {
        keepNodeCallbackHere();  // (held by another thread's look, perhaps)
        return;
    }
    if (!tableOf(doc)) return;
    doc->properties |= kHoldsNodeCallbacks;
    holdNodeCallbacks();
}

void noteSharedIdValues(xmlDoc* doc) noexcept {
    if (doc) doc->properties |= kIdValuesShared;
}

namespace {

// attr's key where doc's declarations say what it is (doc: its document, or one it is about to move to).
xmlChar* idKeyIn(const xmlAttr* attr, xmlDoc* doc) noexcept {
    xmlChar* value = xmlNodeListGetString(attr->doc, attr->children, 1);
    if (!value) return nullptr;
    // an ID by the document's own declarations (xml:id, the DTD, HTML's id and a/@name) reads as libxml2
    // normalises one: its spaces collapsed, in HTML not at all; an ID that only a validator made (XML Schema,
    // RELAX NG) as the validator files it: all of its whitespace collapsed
    bool declared = attr->parent && xmlIsID(doc, attr->parent, const_cast<xmlAttr*>(attr)) == 1;
    bool html = doc && doc->type == XML_HTML_DOCUMENT_NODE;
    // (the HTML parser names an xml:id attribute "xml:id", in no namespace, and files it as it is)
    if (html && (declared || (!attr->ns && xmlStrEqual(attr->name, BAD_CAST "xml:id")))) return value;
    if (declared) collapseBlanks(value, [](xmlChar c) { return c == 0x20; });
    else collapseBlanks(value, [](xmlChar c) { return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD; });
    return value;
}

}  // namespace

xmlChar* idKey(const xmlAttr* attr) noexcept { return idKeyIn(attr, attr->doc); }

bool idKeyIs(const xmlAttr* attr, const xmlChar* key) noexcept {
    KeyOf own(attr);
    return key && own.get() && xmlStrEqual(own.get(), key);
}

// ---- IdAttributes -------------------------------------------------------------------------------------

bool IdAttributes::collect(xmlNode* top, Gather gather) noexcept {
    constexpr WalkPolicy kDeclarationsToo{.enterDtd = true};
    bool ok = true;
    walkSubtree<kDeclarationsToo>(top, [&](xmlNode* node) {
        if (gather == kFiled ? !hasAttributes(node) : node->type != XML_ELEMENT_NODE) return true;
        for (xmlAttr* a = node->properties; a && ok; a = a->next) {
            if ((gather == kInTree || gather == kDeclared) && attrType(a) == kPendingId)
                setAttrType(a, XML_ATTRIBUTE_ID);
            // (a document that collects no IDs has no table)
            if (gather == kDeclared && attrType(a) != XML_ATTRIBUTE_ID && collectsIds(node->doc) &&
                xmlIsID(node->doc, node, a) == 1)
                setAttrType(a, XML_ATTRIBUTE_ID);
            if (attrType(a) == XML_ATTRIBUTE_ID) ok = add(a);
        }
        return ok;
    });
    return ok;
}

bool IdAttributes::seal() noexcept {
    sorted_.clear();
    if (!sorted_.reserve(attrs_.size())) return false;
    for (size_t i = 0; i < attrs_.size(); ++i) (void)sorted_.push({attrs_[i], i});  // (reserved)
    std::sort(sorted_.begin(), sorted_.end(), [](const Sorted& a, const Sorted& b) { return a.attr < b.attr; });
    return true;
}

size_t IdAttributes::find(const xmlAttr* attr) const noexcept {
    if (sorted_.size() != attrs_.size()) {
        for (size_t i = 0; i < attrs_.size(); ++i)
            if (attrs_[i] == attr) return i;
        return attrs_.size();
    }
    const Sorted* at = std::lower_bound(sorted_.begin(), sorted_.end(), attr,
                                        [](const Sorted& s, const xmlAttr* a) { return s.attr < a; });
    return at != sorted_.end() && at->attr == attr ? at->at : attrs_.size();
}

// ---- dropping records ---------------------------------------------------------------------------------

void forgetIdRecords(xmlDoc* doc, const IdAttributes& attrs) noexcept {
    xmlHashTable* table = tableOf(doc);
    if (!table || attrs.empty()) return;
    bool allFound = true;
    for (size_t i = 0; i < attrs.size(); ++i) {
        KeyOf key(attrs[i]);
        xmlID* id = recordUnder(table, key.get());
        if (id && id->attr == attrs[i]) xmlHashRemoveEntry(table, key.get(), freeRecord);
        else allFound = false;  // no record, or one under a key of another's choosing
    }
    if (allFound) return;  // one record each: all gone
    scanRecords(table, [&](xmlID* id, const xmlChar* key) {
        if (id->attr && attrs.find(id->attr) < attrs.size()) xmlHashRemoveEntry(table, key, freeRecord);
    });
}

namespace {

// Whether attr belongs to an element of top's subtree (top included).
bool isBelow(const xmlAttr* attr, const xmlNode* top) noexcept {
    for (const xmlNode* n = attr->parent; n; n = n->parent)
        if (n == top) return true;
    return false;
}

// Drops the record of attr, an ID attribute (no hand-over: see forgetIdsOf).
void dropRecordOf(xmlAttr* attr) noexcept {
    xmlHashTable* table = tableOf(attr->doc);
    if (!table || attrType(attr) != XML_ATTRIBUTE_ID) return;
    KeyOf key(attr);
    xmlID* id = recordUnder(table, key.get());
    if (id && id->attr == attr) {
        xmlHashRemoveEntry(table, key.get(), freeRecord);
        return;
    }
    scanRecords(table, [&](xmlID* record, const xmlChar* under) {
        if (record->attr == attr) xmlHashRemoveEntry(table, under, freeRecord);
    });
}

// Drops the records of the ID attributes of top's subtree, which then have the type retype (an ID still,
// pending, or none).
void forgetBelow(xmlNode* top, xmlAttributeType retype) noexcept {
    if (!tableOf(top->doc) && retype == XML_ATTRIBUTE_ID) return;
    IdAttributes attrs;
    if (attrs.collect(top)) {
        if (attrs.empty()) return;
        attrs.seal();
        handOverIdValues(top->doc, [&](const xmlAttr* a) { return attrs.find(a) < attrs.size(); });
        forgetIdRecords(top->doc, attrs);
        for (size_t i = 0; i < attrs.size(); ++i) setAttrType(attrs[i], retype);
        return;
    }
    // out of memory: attribute by attribute, which needs none
    handOverIdValues(top->doc, [&](const xmlAttr* a) { return isBelow(a, top); });
    constexpr WalkPolicy kDeclarationsToo{.enterDtd = true};
    walkSubtree<kDeclarationsToo>(top, [&](xmlNode* node) {
        if (!hasAttributes(node)) return;
        for (xmlAttr* a = node->properties; a; a = a->next) {
            if (attrType(a) != XML_ATTRIBUTE_ID) continue;
            dropRecordOf(a);
            setAttrType(a, retype);
        }
    });
}

}  // namespace

void forgetIdsBelow(xmlNode* top) noexcept { forgetBelow(top, XML_ATTRIBUTE_ID); }

void releaseIdsBelow(xmlNode* top) noexcept {
    if (idValuesShared(top->doc)) forgetIdsBelow(top);
}

void dropIdsBelow(xmlNode* top) noexcept {
    forgetBelow(top, kNoType);
    constexpr WalkPolicy kDeclarationsToo{.enterDtd = true};
    walkSubtree<kDeclarationsToo>(top, [&](xmlNode* node) {
        if (!hasAttributes(node)) return;
        for (xmlAttr* a = node->properties; a; a = a->next)
            if (attrType(a) == kPendingId) setAttrType(a, kNoType);
    });
}

void pendIdsBelow(xmlNode* top) noexcept { forgetBelow(top, kPendingId); }

void forgetIdsOf(xmlAttr* attr) noexcept {
    if (!tableOf(attr->doc) || attrType(attr) != XML_ATTRIBUTE_ID) return;
    handOverIdValues(attr->doc, [&](const xmlAttr* a) { return a == attr; });
    dropRecordOf(attr);
}

void dropIdsOfAttributes(xmlAttr* list) noexcept {
    if (!list) return;
    IdAttributes attrs;
    bool whole = true;
    for (xmlAttr* a = list; a; a = a->next)
        if (attrType(a) == XML_ATTRIBUTE_ID && !attrs.add(a)) whole = false;
    if (attrs.empty()) return;
    attrs.seal();
    if (whole) {
        handOverIdValues(list->doc, [&](const xmlAttr* a) { return attrs.find(a) < attrs.size(); });
        forgetIdRecords(list->doc, attrs);
    } else {  // (out of memory: one at a time)
        handOverIdValues(list->doc, [&](const xmlAttr* a) {
            for (const xmlAttr* b = list; b; b = b->next)
                if (b == a) return true;
            return false;
        });
        for (xmlAttr* a = list; a; a = a->next) dropRecordOf(a);
    }
    for (xmlAttr* a = list; a; a = a->next)
        if (attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId) setAttrType(a, kNoType);
}

// ---- filing records -----------------------------------------------------------------------------------

bool fileIdRecords(xmlDoc* doc, IdAttributes& attrs) noexcept {
    if (!doc) return true;
    noteIdTable(doc);
    bool whole = true;
    // in document order: of two attributes with one key, the first keeps it
    for (size_t i = 0; i < attrs.size(); ++i) {
        xmlAttr* attr = attrs[i];
        KeyOf key(attr);
        xmlID* id = recordUnder(static_cast<xmlHashTable*>(doc->ids), key.get());
        if (!id) {
            whole = fileOne(doc, attr, key.get()) && whole;
        } else if (id->attr != attr) {  // another's key: a duplicate
            // (sealed at the first duplicate, so that a batch full of them does not compare each)
            if ((attrs.sealed() || attrs.seal()) && attrs.find(id->attr) < i) {  // filed before it here
                setAttrType(attr, kNoType);
                doc->properties |= kIdValuesShared;
            } else {
                settleCarriers(doc, id, attr);
            }
        }
    }
    return whole;
}

void fileIdsBelow(xmlNode* top) noexcept {
    if (!top->doc) return;
    noteIdTable(top->doc);
    if (!inDocumentTree(top)) {
        pendIdsBelow(top);
        return;
    }
    IdAttributes attrs;
    bool whole = attrs.collect(top, IdAttributes::kInTree);
    xmlHashTable* table = tableOf(top->doc);
    if (whole && idValuesShared(top->doc) && table && !attrs.empty() && attrs.seal()) {
        // a record that came along (a move within the document) may now point behind another carrier of its
        // value, whose place the record does not tell: each value the subtree carries goes to its first carrier
        // again, found by a walk; a record held outside the subtree points at its value's first carrier, which a
        // carrier of the subtree is compared with (fileIdRecords)
        bool came = false;
        for (size_t i = 0; i < attrs.size() && !came; ++i) {
            KeyOf key(attrs[i]);
            xmlID* id = recordUnder(table, key.get());
            came = id && id->attr == attrs[i];
        }
        if (came) {
            for (size_t i = 0; i < attrs.size(); ++i) {
                KeyOf key(attrs[i]);
                if (recordUnder(table, key.get())) xmlHashRemoveEntry(table, key.get(), freeRecord);
            }
            forgetIdRecords(top->doc, attrs);  // (records under keys of another's choosing)
            handOverIdValues(top->doc);
            return;
        }
    }
    fileIdRecords(top->doc, attrs);
    if (!whole) dropIdsBelow(top);  // out of memory: what could not be collected cannot be filed either
}

// ---- moves --------------------------------------------------------------------------------------------

namespace {

constexpr WalkPolicy kMovedElements{.visits = WalkNodes::kElements, .enterElementsOnly = true};

// For a, an ID attribute of doc's tree (or one its declarations make an ID) after a move within the tree: its
// record stays; where another carrier holds its value, the first of the two in document order takes it; a value
// that has no record is filed (it had none before the move either). Allocates nothing but for that filing and
// the key of a value that is not one plain text.
void keepMovedId(xmlDoc* doc, xmlAttr* a) noexcept {
    auto* table = static_cast<xmlHashTable*>(doc->ids);
    KeyOf key(a);
    if (!key.get()) {
        // (a value of no text, or memory ran out): an ID still only where its record is found by what it points to
        if (attrType(a) != XML_ATTRIBUTE_ID) return;
        bool held = false;
        if (table && holdsText(doc, a->children))
            scanRecords(table, [&](xmlID* record, const xmlChar*) { held = held || record->attr == a; });
        if (!held) setAttrType(a, kNoType);
        return;
    }
    xmlID* held = recordUnder(table, key.get());
    if (held && held->attr == a) return;
    if (held && held->attr) settleCarriers(doc, held, a);
    else fileOne(doc, a, key.get());
}

// Every carrier of doc's tree in document order, each compared with its value's record.
void keepCarriers(xmlDoc* doc) noexcept {
    walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a; a = a->next)
            if (attrType(a) != kPendingId && (attrType(a) == XML_ATTRIBUTE_ID || declaredId(doc, element, a)))
                keepMovedId(doc, a);
    });
}

// After top's subtree moved within its document's tree.
void keepMovedIds(xmlNode* top) noexcept {
    xmlDoc* doc = top->doc;
    noteIdTable(doc);
    if (idValuesShared(doc) && doc->ids) {
        // a carrier of the subtree may now stand before or after another carrier of its value, whose place no
        // record tells
        keepCarriers(doc);
        return;
    }
    walkSubtree<kMovedElements>(top, [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a; a = a->next)
            if (attrType(a) == XML_ATTRIBUTE_ID) keepMovedId(doc, a);
    });
}

}  // namespace

void settleIdCarriers(xmlDoc* doc) noexcept {
    if (idValuesShared(doc) && doc->ids) keepCarriers(doc);
}

bool MovedIds::prepareMayCarry(xmlNode* node, const xmlNode* place, bool leaves) noexcept {
    xmlDoc* doc = place->doc;
    xmlDoc* from = node->doc;
    // which attributes are IDs there: as the move types them (setTreeDoc, moveNodeToDocument)
    typesDeclared_ = collectsIds(doc);
    // (to a place out of the tree the IDs go pending, which needs nothing)
    if (!inDocumentTree(place)) return true;
    doc_ = doc;
    if (from == doc && !leaves && inDocumentTree(node)) {
        kind_ = Kind::kWithin;
        return true;
    }
    kind_ = Kind::kFiling;
    bool same = from == doc;
    bool noName = false;
    bool starts = false;  // the subtree brings doc's first ID, which makes doc collect IDs from now on
    auto reserve = [&](xmlNode* element, xmlAttr* a) -> bool {
        Entry e{a, nullptr, nullptr, nullptr};
        xmlIds_ = xmlIds_ || (a->ns && xmlStrEqual(a->ns->href, XML_XML_NAMESPACE));
        if (const xmlNode* text = plainKeyText(a)) e.key = text->content;
        else if (!(e.key = e.made = idKeyIn(a, doc)) && holdsText(a->doc, a->children)) return false;
        if (!entries_.push(e)) {
            xmlFree(e.made);
            return false;
        }
        Entry& at = entries_.back();
        // no record of its own: a value of no text, or one another carrier holds (compared once it is there)
        if (!at.key || !*at.key || recordUnder(static_cast<xmlHashTable*>(doc->ids), at.key)) return true;
        if (!doc->ids) {
            if (!typesDeclared_ && !same) {
                starts = true;
                return false;
            }
            if (!(doc->ids = newIdTable(doc))) return false;
            madeTable_ = true;
        }
        auto* table = static_cast<xmlHashTable*>(doc->ids);
        auto* id = static_cast<xmlID*>(xmlMalloc(sizeof(xmlID)));
        if (!id) return false;
        std::memset(id, 0, sizeof(xmlID));
        id->doc = doc;
        id->attr = a;  // (not in doc's tree until the move: nothing reads the table meanwhile)
        id->lineno = xmlGetLineNo(element);
        if (!(id->value = xmlStrdup(at.key)) || xmlHashAddEntry(table, at.key, id) < 0) {
            freeRecord(id, nullptr);
            return false;
        }
        if (xmlHashLookup(table, at.key) != id) {
            id->attr = nullptr;  // filed under no name in a table that copies its keys: memory ran out
            noName = true;
            return false;
        }
        at.record = id;
        return true;
    };
    bool ok = true;
    auto reserveMoved = [&]() noexcept {
        walkSubtree<kMovedElements>(node, [&](xmlNode* element) {
            for (xmlAttr* a = element->properties; a && ok; a = a->next) {
                bool pending = attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId;
                if (pending ? same || isIdIn(doc, element, a) : typesDeclared_ && isIdIn(doc, element, a))
                    ok = reserve(element, a);
            }
            return ok;
        });
    };
    reserveMoved();
    if (!ok && starts) {
        // doc collects IDs from this move on, as one with a table: the carriers by its declarations that its tree
        // holds already are filed with the subtree's, first (a record of theirs and one of the subtree's for one
        // value are compared in document order once the subtree is there), and the subtree's untyped ones too
        for (Entry& e : entries_) xmlFree(e.made);
        entries_.clear();
        typesDeclared_ = true;
        ok = true;
        walkSubtree<kWalkElementsBelow>(reinterpret_cast<xmlNode*>(doc), [&](xmlNode* element) {
            for (xmlAttr* a = element->properties; a && ok; a = a->next)
                if (attrType(a) != kPendingId && (attrType(a) == XML_ATTRIBUTE_ID || isIdIn(doc, element, a)))
                    ok = reserve(element, a);
            return ok;
        });
        ownEntries_ = entries_.size();
        if (ok) reserveMoved();
    }
    if (ok) return true;
    release();
    // the entry filed under no name is found by no key: the table moves into one that interns its keys, without it
    if (noName) internIdTable(doc, nullptr);
    return false;
}

bool MovedIds::finish(xmlNode* top) noexcept {
    if (kind_ == Kind::kWithin) {
        keepMovedIds(top);
        release();
        return true;
    }
    if (kind_ != Kind::kFiling) return false;
    xmlDoc* doc = doc_;
    // first the carriers doc's tree held when the move made it collect IDs (see prepareMayCarry)
    for (size_t i = 0; i < ownEntries_; ++i) {
        Entry& e = entries_[i];
        if (std::exchange(e.record, nullptr)) {
            setAttrType(e.attr, XML_ATTRIBUTE_ID);
            continue;
        }
        xmlID* held = recordUnder(static_cast<xmlHashTable*>(doc->ids), e.key);
        if (held && held->attr && held->attr != e.attr) settleCarriers(doc, held, e.attr);  // a later carrier
        else setAttrType(e.attr, held ? XML_ATTRIBUTE_ID : kNoType);
    }
    size_t next = ownEntries_;
    // the walk of prepare, over the same subtree: the entries come in its order, but for those of a part that an
    // earlier move of the same operation took out of it (an item below another), which are passed
    auto entryOf = [&](const xmlAttr* a) -> Entry* {
        for (; next < entries_.size(); ++next) {
            if (entries_[next].attr == a) return &entries_[next++];
            if (isBelow(entries_[next].attr, top)) return nullptr;  // (a not foreseen)
        }
        return nullptr;
    };
    walkSubtree<kMovedElements>(top, [&](xmlNode* element) {
        for (xmlAttr* a = element->properties; a; a = a->next) {
            Entry* e = entryOf(a);
            bool id = attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId;
            if (!e) {
                if (id) fileOne(doc, a);  // (not foreseen: filed as any other)
                continue;
            }
            // foreseen: an ID here (also where a move that stopped half way did not type it as it goes)
            auto* table = static_cast<xmlHashTable*>(doc->ids);
            xmlID* reserved = std::exchange(e->record, nullptr);
            if (reserved) {
                setAttrType(a, XML_ATTRIBUTE_ID);
                continue;
            }
            xmlID* held = recordUnder(table, e->key);
            if (held && held->attr == a) setAttrType(a, XML_ATTRIBUTE_ID);
            else if (held && held->attr) settleCarriers(doc, held, a);  // a carrier of a value held
            else if (e->key && *e->key) fileOne(doc, a, e->key);       // (its value's record went meanwhile)
            else setAttrType(a, kNoType);                               // a value of no text has no record
        }
    });
    noteIdTable(doc);
    release();
    return true;
}

bool MovedIds::takeOver(const IdAttributes& going) noexcept {
    if (kind_ != Kind::kFiling || going.empty()) return false;
    auto* table = static_cast<xmlHashTable*>(doc_->ids);
    bool took = false;
    for (Entry& e : entries_) {
        if (e.record || !e.key || !*e.key) continue;
        xmlID* held = recordUnder(table, e.key);
        // (a record that changed hands already points at a pending attribute: the item is given twice)
        if (!held || !held->attr || attrType(held->attr) == kPendingId || going.find(held->attr) == going.size())
            continue;
        // (nothing reads the table until the moves end: the attribute is not in doc_'s tree meanwhile)
        setAttrType(held->attr, kPendingId);
        held->attr = e.attr;
        if (e.attr->parent) held->lineno = xmlGetLineNo(e.attr->parent);
        e.record = held;
        took = true;
    }
    return took;
}

void MovedIds::release() noexcept {
    if (!doc_) {
        kind_ = Kind::kNone;
        return;  // (nothing prepared: the usual move of a subtree without IDs)
    }
    if (auto* table = doc_ ? static_cast<xmlHashTable*>(doc_->ids) : nullptr) {
        for (Entry& e : entries_)
            if (e.record && xmlHashLookup(table, e.key) == e.record) xmlHashRemoveEntry(table, e.key, freeRecord);
        if (madeTable_ && xmlHashSize(table) == 0) {
            xmlHashFree(table, nullptr);
            doc_->ids = nullptr;
        }
    }
    for (Entry& e : entries_) xmlFree(e.made);
    entries_.clear();
    ownEntries_ = 0;
    kind_ = Kind::kNone;
    doc_ = nullptr;
    madeTable_ = false;
    xmlIds_ = false;
}

void settleSetterFiling(xmlAttr* attr, const xmlChar* filedUnder) noexcept {
    // typed ID with no record under the value it was filed under: filed under no name (or memory ran out)
    if (attrType(attr) == XML_ATTRIBUTE_ID && filedUnder && *filedUnder && attr->doc && attr->doc->ids &&
        !recordUnder(static_cast<xmlHashTable*>(attr->doc->ids), filedUnder))
        internIdTable(attr->doc, attr);
}

bool refileId(xmlAttr* attr, const xmlChar* filedUnder) noexcept {
    noteIdTable(attr->doc);
    settleSetterFiling(attr, filedUnder);
    if (attrType(attr) != XML_ATTRIBUTE_ID) {
        // libxml2's setter files an attribute its declarations make an ID, and leaves it none where the value is
        // another's: a second carrier
        xmlDoc* doc = attr->doc;
        // a setter files a non-empty value its document's declarations make an ID, and makes the table of a
        // document that has none as it does: none now means that memory ran out
        if (doc && !doc->ids && filedUnder && *filedUnder && attr->parent && isIdIn(doc, attr->parent, attr))
            return false;
        if (!doc || !doc->ids || !attr->parent || !isIdIn(doc, attr->parent, attr) || !inDocumentTree(attr->parent))
            return true;
        KeyOf key(attr);
        if (!key.get()) return !holdsText(doc, attr->children);
        if (!*key.get()) return true;
        xmlID* held = recordUnder(static_cast<xmlHashTable*>(doc->ids), key.get());
        if (!held) return false;  // (memory ran out)
        if (held->attr && held->attr != attr) settleCarriers(doc, held, attr);
        return true;
    }
    bool inTree = attr->parent && inDocumentTree(attr->parent);
    if (inTree && idKeyIs(attr, filedUnder)) {
        // (libxml2 files a record whose copy of the value it could not make: that one is made again)
        xmlID* filed = recordUnder(static_cast<xmlHashTable*>(attr->doc->ids), filedUnder);
        if (!filed || filed->attr != attr || filed->value) return true;
    }
    takeOutFiled(static_cast<xmlHashTable*>(attr->doc ? attr->doc->ids : nullptr), attr, filedUnder);
    if (!inTree) {
        setAttrType(attr, kPendingId);
        return true;
    }
    KeyOf key(attr);
    if (!key.get()) {
        setAttrType(attr, kNoType);
        return !holdsText(attr->doc, attr->children);  // (a value of no text has no key)
    }
    fileOne(attr->doc, attr, key.get());
    // no record of its own, and none of another's under its key: the record could not be made
    return attrType(attr) == XML_ATTRIBUTE_ID || !*key.get() ||
           recordUnder(static_cast<xmlHashTable*>(attr->doc->ids), key.get());
}

bool changeIdValue(xmlAttr* attr, xmlNode* fresh) noexcept {
    xmlDoc* doc = attr->doc;
    noteIdTable(doc);
    auto* table = static_cast<xmlHashTable*>(doc ? doc->ids : nullptr);
    KeyOf oldKey(attr);
    if (!oldKey.get() && holdsText(doc, attr->children)) {  // (a value of no text has no key)
        freeXmlNode(fresh);
        return false;
    }
    xmlAttributeType before = attrType(attr);
    // an attribute the declarations make an ID but another's value left none may carry a value of its own now
    if (before == kNoType && table && attr->parent && declaredId(doc, attr->parent, attr))
        setAttrType(attr, XML_ATTRIBUTE_ID);
    xmlNode* old = attr->children;
    xmlNode* oldLast = attr->last;
    attr->children = attr->last = fresh;
    fresh->parent = reinterpret_cast<xmlNode*>(attr);
    auto giveBack = [&]() noexcept {
        setAttrType(attr, before);
        attr->children = old;
        attr->last = oldLast;
        freeXmlNode(fresh);
        return false;
    };
    if (table && attrType(attr) == XML_ATTRIBUTE_ID && attr->parent && inDocumentTree(attr->parent)) {
        KeyOf newKey(attr);
        if (!newKey.get() && holdsText(doc, fresh)) return giveBack();
        xmlID* held = recordUnder(table, newKey.get());
        if (!held || held->attr != attr) {
            // the old value's record, where attr holds it, passes to the value's next carrier: found before
            // anything changes, since reading the carriers' keys may allocate
            xmlID* oldRecord = recordUnder(table, oldKey.get());
            xmlAttr* next = nullptr;
            if (oldRecord && oldRecord->attr == attr && !nextCarrierOf(doc, attr, oldKey.get(), &next))
                return giveBack();
            if (held || !newKey.get() || !*newKey.get()) {
                // (a carrier of a value held: settled below)
            } else if (!addRecord(doc, newKey.get(), attr)) {
                return giveBack();  // (the key was free: memory ran out)
            }
            // (read again: a filing may have moved the records into a new table)
            oldRecord = recordUnder(static_cast<xmlHashTable*>(doc->ids), oldKey.get());
            if (oldRecord && oldRecord->attr == attr && next) {
                oldRecord->attr = next;
                oldRecord->lineno = xmlGetLineNo(next->parent);
                setAttrType(next, XML_ATTRIBUTE_ID);
            }
            // (an old value without text had no record: a scan by address would find the new one)
            if (oldKey.get()) takeOutFiled(static_cast<xmlHashTable*>(doc->ids), attr, oldKey.get());
            if (held || !newKey.get() || !*newKey.get()) setAttrType(attr, kNoType);
            // (read again: the hand-over's filings may have moved the records into a new table, or freed one)
            held = held ? recordUnder(static_cast<xmlHashTable*>(doc->ids), newKey.get()) : nullptr;
            if (held && held->attr && held->attr != attr) settleCarriers(doc, held, attr);  // (attr may come first)
        }
    } else if (attrType(attr) == XML_ATTRIBUTE_ID && !(attr->parent && inDocumentTree(attr->parent))) {
        setAttrType(attr, kPendingId);
    }
    freeXmlNodeList(old);
    return true;
}

namespace {

// Files the attributes of element that its document's declarations make IDs and that have no record, nor
// another carrier holding their value: a filing that ran out of memory lost them.
void fileLostIds(xmlNode* element) noexcept {
    xmlDoc* doc = element->doc;
    if (!collectsIds(doc) || !inDocumentTree(element)) return;
    for (xmlAttr* a = element->properties; a; a = a->next) {
        if (attrType(a) == XML_ATTRIBUTE_ID || attrType(a) == kPendingId || !declaredId(doc, element, a)) continue;
        KeyOf key(a);
        if (key.get() && *key.get() && !recordUnder(static_cast<xmlHashTable*>(doc->ids), key.get()))
            fileOne(doc, a, key.get());
    }
}

}  // namespace

void fileParsedIds(xmlDoc* filedIn, xmlNode* node, int nbAttributes, const xmlChar** attributes) noexcept {
    xmlDoc* doc = node->doc;
    bool moved = doc != filedIn;
    noteIdTable(filedIn);
    noteIdTable(doc);
    auto* table = static_cast<xmlHashTable*>(filedIn ? filedIn->ids : nullptr);
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (attrType(a) != XML_ATTRIBUTE_ID) continue;
        if (!moved) {
            const xmlNode* text = plainKeyText(a);
            auto* id = text && table ? static_cast<xmlID*>(xmlHashLookup(table, text->content)) : nullptr;
            if (id && id->attr == a) continue;  // filed under its key already: the usual case
        }
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** at = attributes + 5 * i;
            if (!xmlStrEqual(at[0], a->name) || !xmlStrEqual(at[1], a->ns ? a->ns->prefix : nullptr)) continue;
            xmlChar* written = at[3] && at[4] ? xmlStrndup(at[3], static_cast<int>(at[4] - at[3])) : nullptr;
            takeOutFiled(table, a, written);
            xmlFree(written);
            break;
        }
        // whether the element's document counts it is for that document's declarations to say
        if (moved && xmlIsID(doc, node, a) != 1) setAttrType(a, kNoType);
        else fileOne(doc, a);
    }
}

void fileParsedIds(xmlParserCtxt* ctxt, xmlNode* parent, int nbAttributes, const xmlChar** attributes) noexcept {
    xmlNode* node = ctxt->node;
    xmlDoc* doc = ctxt->myDoc;
    noteIdTable(doc);  // (before anything the parse frees: a scratch tree of an entity's text)
    if (!node || node == parent || node->type != XML_ELEMENT_NODE || !doc || !node->properties) return;
    // (no table: the parser filed nothing)
    if (doc->ids) fileParsedIds(doc, node, nbAttributes, attributes);
    // memory ran out in the start tag, which stops the parse: an ID its filing lost is filed here, so that the
    // elements built so far keep their IDs (the parse fails with MemoryError)
    if (compat::ctxtIsStopped(ctxt)) fileLostIds(node);
}

namespace {

// Frees doc's table with every record, after which doc collects IDs again (its next filing makes a table).
void dropIdTable(xmlDoc* doc) noexcept {
    if (!doc->ids) return;
    xmlFreeIDTable(static_cast<xmlIDTable*>(doc->ids));
    doc->ids = nullptr;
    markCollectsIds(doc);
}

// Where a settling of records other code filed ran out of memory, a value of doc's tree may have no record (its
// filing failed), or records under keys of that code's choosing may be left: no record of doc can be made sure
// of, so none stays and no attribute of the tree is an ID (what allocates nothing and keeps the rule).
void giveUpIds(xmlDoc* doc) noexcept {
    dropIdTable(doc);
    for (xmlNode* child = doc->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) dropIdsBelow(child);
}

}  // namespace

bool settleIdsBelow(xmlNode* top) noexcept {
    xmlDoc* doc = top->doc;
    if (!doc) return true;
    noteIdTable(doc);
    IdAttributes all;
    IdAttributes filed;
    bool whole = all.collect(top);
    if (whole) {
        all.seal();
        if (xmlHashTable* table = tableOf(doc)) {
            scanRecords(table, [&](xmlID* id, const xmlChar* key) {
                if (id->attr && all.find(id->attr) < all.size()) xmlHashRemoveEntry(table, key, freeRecord);
            });
        }
        whole = filed.collect(top, IdAttributes::kDeclared) && fileIdRecords(doc, filed);
    }
    if (!whole) giveUpIds(doc);
    return whole;
}

bool settleIdTable(xmlDoc* doc) noexcept {
    if (!doc) return true;
    noteIdTable(doc);
    IdAttributes attrs;
    bool whole = true;
    for (xmlNode* child = doc->children; child && whole; child = child->next)
        if (child->type == XML_ELEMENT_NODE) whole = attrs.collect(child, IdAttributes::kDeclared);
    // every record goes: those of the tree's attributes are filed again right after (in a table again when the
    // document had one: a document that collects IDs keeps collecting, its table made by the first filing)
    dropIdTable(doc);
    if (whole && fileIdRecords(doc, attrs)) return true;
    giveUpIds(doc);
    return false;
}

void settleEntityIds(xmlDoc* doc) noexcept {
    noteIdTable(doc);
    if (!tableOf(doc)) return;
    bool carries = false;
    for (xmlDtd* dtd : {doc->intSubset, doc->extSubset}) {
        if (!dtd || carries) continue;
        IdAttributes attrs;
        carries = !attrs.collect(reinterpret_cast<xmlNode*>(dtd)) || !attrs.empty();
    }
    if (!carries) return;
    awaitDictIdle(doc->dict);  // (Python code, a reader's close, may have let another thread take it since the parse)
    settleIdTable(doc);
}

void forgetRetypedIds(xmlNode* top) noexcept {
    noteIdTable(top->doc);
    if (!inDocumentTree(top)) {
        pendIdsBelow(top);  // filed for a subtree out of the tree: pending, as any ID there
        return;
    }
    if (!tableOf(top->doc)) return;
    IdAttributes retyped;
    bool whole = true;
    constexpr WalkPolicy kElementsOnly{.visits = WalkNodes::kElements, .enterElementsOnly = true};
    walkSubtree<kElementsOnly>(top, [&](xmlNode* node) {
        for (xmlAttr* a = node->properties; a && whole; a = a->next)
            if (attrType(a) != XML_ATTRIBUTE_ID && attrType(a) != kNoType) whole = retyped.add(a);
        return whole;
    });
    if (!whole) {
        settleIdTable(top->doc);  // (out of memory: every record is checked against the tree instead)
        return;
    }
    if (retyped.empty()) return;
    retyped.seal();
    xmlHashTable* table = tableOf(top->doc);
    scanRecords(table, [&](xmlID* id, const xmlChar* key) {
        if (id->attr && retyped.find(id->attr) < retyped.size()) xmlHashRemoveEntry(table, key, freeRecord);
    });
}

void* subtreeIdTable(xmlNode* top, xmlDoc* doc) noexcept {
    if (!collectsIds(top->doc)) return nullptr;
    noteIdTable(top->doc);  // (its records point at top->doc's attributes)
    xmlHashTable* table = nullptr;
    bool failed = false;
    walkSubtree<kWalkElementLike>(top, [&](xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE) return true;
        for (xmlAttr* a = node->properties; a && !failed; a = a->next) {
            // (no document: xml:id is the one ID an attribute is by itself, a duplicate in the document too)
            if (xmlIsID(nullptr, node, a) != 1) continue;
            if (!table && !(table = static_cast<xmlHashTable*>(newIdTable(doc)))) {
                failed = true;
                break;
            }
            auto* id = static_cast<xmlID*>(xmlMalloc(sizeof(xmlID)));
            xmlChar* key = id ? idKey(a) : nullptr;
            if (!key || !*key) {
                failed = !id || (!key && holdsText(a->doc, a->children));  // (a value of no text has no key)
                xmlFree(key);
                xmlFree(id);
                continue;
            }
            std::memset(id, 0, sizeof(xmlID));
            id->value = key;
            id->attr = a;
            id->doc = doc;
            if (xmlHashAddEntry(table, key, id) < 0) freeRecord(id, nullptr);  // a later one of the key
        }
        return !failed;
    });
    if (failed && table) {
        xmlHashFree(table, freeRecord);
        table = nullptr;
    }
    return table;
}

// ---- SubtreeIdRun ---------------------------------------------------------------------------------------

bool SubtreeIdRun::start(xmlNode* top) noexcept {
    if (!held_.collect(top)) return false;
    top_ = top;
    xmlDoc* doc = top->doc;
    xmlHashTable* from = tableOf(doc);
    if (held_.empty() || !from) return true;
    (void)held_.seal();  // (unsealed, find() searches the whole set)
    auto* table = static_cast<xmlHashTable*>(newIdTable(doc));
    if (!table) {
        top_ = nullptr;
        return false;
    }
    tables_.ids = table;
    bool failed = false;
    auto copy = [&](xmlAttr* attr, const xmlChar* key) {
        auto* id = static_cast<xmlID*>(xmlMalloc(sizeof(xmlID)));
        xmlChar* value = id ? xmlStrdup(key) : nullptr;
        if (!value) {
            xmlFree(id);
            failed = true;
            return;
        }
        std::memset(id, 0, sizeof(xmlID));
        id->value = value;
        id->attr = attr;
        id->doc = doc;
        if (xmlHashAddEntry(table, key, id) < 0) {
            freeRecord(id, nullptr);
            failed = true;
        }
    };
    // each under the key the document's table has it: the attribute's own, else found in one scan
    bool missing = false;
    for (size_t i = 0; i < held_.size() && !failed; ++i) {
        KeyOf key(held_[i]);
        xmlID* id = recordUnder(from, key.get());
        if (id && id->attr == held_[i]) copy(held_[i], key.get());
        else missing = true;
    }
    if (missing && !failed) {
        scanRecords(from, [&](xmlID* id, const xmlChar* key) {
            if (!failed && id->attr && !xmlHashLookup(table, key) && held_.find(id->attr) < held_.size())
                copy(id->attr, key);
        });
    }
    if (failed) {
        xmlFreeIDTable(static_cast<xmlIDTable*>(std::exchange(tables_.ids, nullptr)));
        top_ = nullptr;
    }
    return !failed;
}

void SubtreeIdRun::settle() noexcept {
    xmlNode* top = std::exchange(top_, nullptr);
    if (!top) return;
    // the IDREF records served the run's final check only
    if (tables_.refs) xmlFreeRefTable(static_cast<xmlRefTable*>(std::exchange(tables_.refs, nullptr)));
    auto* table = static_cast<xmlHashTable*>(std::exchange(tables_.ids, nullptr));
    if (!table) return;
    xmlDoc* doc = top->doc;
    bool inTree = inDocumentTree(top);
    noteIdTable(doc);
    scanRecords(table, [&](xmlID* id, const xmlChar* key) {
        xmlAttr* attr = id->attr;
        // (the record of an ID the subtree had is the document's already)
        if (!attr || attrType(attr) != XML_ATTRIBUTE_ID || held_.find(attr) < held_.size()) return;
        if (!inTree) setAttrType(attr, kPendingId);
        else (void)fileOne(doc, attr, key);  // (out of memory: it is no ID)
    });
    xmlFreeIDTable(static_cast<xmlIDTable*>(table));
}

// ---- IdTableSetAside ------------------------------------------------------------------------------------

bool IdTableSetAside::setAside(xmlDoc* doc) noexcept {
    for (xmlNode* child = doc->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && !typed_.collect(child)) return false;
    typed_.seal();
    doc_ = doc;
    ids_ = std::exchange(doc->ids, nullptr);
    return true;
}

void IdTableSetAside::restore() noexcept {
    if (!doc_) return;
    if (auto* table = static_cast<xmlHashTable*>(doc_->ids)) {
        scanRecords(table, [&](xmlID* id, const xmlChar*) {
            if (id->attr && typed_.find(id->attr) == typed_.size()) setAttrType(id->attr, kNoType);
        });
        xmlFreeIDTable(static_cast<xmlIDTable*>(table));
    }
    // the run types each attribute its DTD declares an ID as one, also a later carrier of a value, which it
    // files nowhere: those the run made IDs are found in the tree it checked
    constexpr WalkPolicy kElementsOnly{.visits = WalkNodes::kElements, .enterElementsOnly = true};
    for (xmlNode* child = doc_->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        walkSubtree<kElementsOnly>(child, [&](xmlNode* element) {
            for (xmlAttr* a = element->properties; a; a = a->next)
                if (attrType(a) == XML_ATTRIBUTE_ID && typed_.find(a) == typed_.size()) setAttrType(a, kNoType);
        });
    }
    // the run typed each attribute it checked as its DTD declares it (CDATA for what the document's own
    // declarations make an ID): the document's IDs are IDs again, with the records they kept meanwhile
    for (size_t i = 0; i < typed_.size(); ++i) setAttrType(typed_[i], XML_ATTRIBUTE_ID);
    doc_->ids = std::exchange(ids_, nullptr);
    noteIdTable(doc_);
    doc_ = nullptr;
}

void fileIdsOfMovedAttributes(xmlDoc* from) noexcept {
    noteIdTable(from);
    xmlHashTable* table = tableOf(from);
    if (!table) return;
    // the records point at live attributes (the rule): their documents can be read
    GrowableArray<xmlAttr*> moved;
    scanRecords(table, [&](xmlID* id, const xmlChar* key) {
        if (!id->attr || id->attr->doc == from) return;
        if (!moved.push(id->attr)) setAttrType(id->attr, kNoType);  // (out of memory)
        xmlHashRemoveEntry(table, key, freeRecord);
    });
    // one pass per document they went to; moved[0] goes each time, so count falls
    size_t count = moved.size();
    while (count > 0) {
        xmlDoc* doc = moved[0]->doc;
        IdAttributes attrs;
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            xmlAttr* attr = moved[i];
            if (attr->doc != doc) moved[kept++] = attr;
            // whether that document counts it is for its declarations to say
            else if (!attr->parent || xmlIsID(doc, attr->parent, attr) != 1 || !attrs.add(attr))
                setAttrType(attr, kNoType);
        }
        count = kept;
        fileIdRecords(doc, attrs);
    }
}

// ---- readers --------------------------------------------------------------------------------------------

xmlNode* elementOfIdRecord(xmlDoc*, const xmlAttr* attr, const xmlChar* key) noexcept {
    if (!attr || !attr->parent || attr->parent->type != XML_ELEMENT_NODE) return nullptr;
    // (a lend's table of a subtree holds xml:id attributes that are duplicates in the whole document)
    if (attrType(attr) != XML_ATTRIBUTE_ID && xmlIsID(nullptr, attr->parent, const_cast<xmlAttr*>(attr)) != 1)
        return nullptr;
    return idKeyIs(attr, key) ? attr->parent : nullptr;
}

xmlNode* elementOfId(xmlDoc* doc, const xmlChar* key) noexcept {
    auto* table = static_cast<xmlHashTable*>(doc ? doc->ids : nullptr);
    auto* id = table && key ? static_cast<xmlID*>(xmlHashLookup(table, key)) : nullptr;
    return id ? elementOfIdRecord(doc, id->attr, key) : nullptr;
}

void checkedIdFunction(xmlXPathParserContext* ctxt, int nargs) noexcept {
    CHECK_ARITY(1);
    xmlXPathObject* obj = compat::xpathValuePop(ctxt);
    if (!obj) XP_ERROR(XPATH_INVALID_OPERAND);
    xmlDoc* doc = ctxt->context->doc;
    xmlNodeSet* found = xmlXPathNodeSetCreate(nullptr);
    bool failed = !found;
    // each blank-separated token of text an ID, the elements in the order their IDs come, as libxml2's id()
    // reads them: the first token with the blanks before it
    auto addElements = [&](const xmlChar* text) {
        if (!text) return;
        const xmlChar* cur = text;
        while (IS_BLANK_CH(*cur)) ++cur;
        for (const xmlChar* start = text; *cur && !failed; start = cur) {
            while (*cur && !IS_BLANK_CH(*cur)) ++cur;
            xmlChar* token = xmlStrndup(start, static_cast<int>(cur - start));
            if (!token) {
                failed = true;
                break;
            }
            if (xmlNode* element = elementOfId(doc, token))
                if (xmlXPathNodeSetAdd(found, element) < 0) failed = true;
            xmlFree(token);
            while (IS_BLANK_CH(*cur)) ++cur;
        }
    };
    if (!failed && (obj->type == XPATH_NODESET || obj->type == XPATH_XSLT_TREE)) {
        for (int i = 0; obj->nodesetval && i < obj->nodesetval->nodeNr && !failed; ++i) {
            xmlChar* text = xmlXPathCastNodeToString(obj->nodesetval->nodeTab[i]);
            if (!text) failed = true;
            addElements(text);
            xmlFree(text);
        }
    } else if (!failed) {
        xmlChar* text = xmlXPathCastToString(obj);
        if (!text) failed = true;
        addElements(text);
        xmlFree(text);
    }
    xmlXPathFreeObject(obj);
    if (failed) {
        xmlXPathFreeNodeSet(found);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    xmlXPathObject* result = xmlXPathWrapNodeSet(found);
    if (!result) {
        xmlXPathFreeNodeSet(found);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    if (compat::xpathValuePush(ctxt, result) < 0) xmlXPathFreeObject(result);
}

bool useCheckedIdFunction(xmlXPathContext* ctxt) noexcept {
    const auto* name = reinterpret_cast<const xmlChar*>("id");
    if (!ctxt->funcHash) return false;
    // libxml2's entry is replaced where it stands, which allocates nothing: the context is never left without
    // an id() (a removal first and an addition that failed would leave it so)
    xmlXPathFunction f = checkedIdFunction;
    void* payload;
    static_assert(sizeof(payload) == sizeof(f));
    std::memcpy(&payload, &f, sizeof(f));
    return xmlHashUpdateEntry2(ctxt->funcHash, name, nullptr, payload, nullptr) == 0;
}

}  // namespace krux
