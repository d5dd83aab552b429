// The records of a document's ID table (libxml2's doc->ids: xmlID {value, attr, ...}) and the rule that keeps
// them pointing at live ID attributes of the document's tree (see idrecords.cpp): libxml2 reports each
// attribute it frees to the freeing thread's node deregistration callback, krux's on every thread that may
// free one (put into the thread's own slot before it can, chaining to another code's), which drops its
// record; libxml2 calls it only while its process-wide switch is on, which krux keeps so while a document
// holds a record and for good once another code installed a callback. libxml2's own xmlRemoveID is no
// substitute: it looks under a key of its own and allocates before it looks (see idrecords.cpp).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xpath.h>

#include "arbo/base/lends.h"
#include "arbo/tree/docmarks.h"
#include "core/compat_libxml.h"
#include "core/growable.h"
#include "core/nodecallbacks.h"

namespace krux {

/// The type of an ID attribute outside its document's tree (a cut-out subtree, a copy not linked yet): no
/// record, and an ID again once in the tree. In the enumeration's range (0 to 15) but none of its values:
/// libxml2 takes such an attribute for no ID.
inline constexpr auto kPendingId = static_cast<xmlAttributeType>(15);
static_assert(XML_ATTRIBUTE_NOTATION < 15);

/// The key readers look attr's ID record up by (owned; nullptr when attr reads as nothing or memory ran out).
xmlChar* idKey(const xmlAttr* attr) noexcept;
/// Whether key is attr's key; cheap for a value of one plain text node.
bool idKeyIs(const xmlAttr* attr, const xmlChar* key) noexcept;

/// Installs the node deregistration callback that drops the records of each ID attribute libxml2 frees, on
/// every path and whoever calls it (xmlFreeProp reports the attribute before its own xmlRemoveID): for
/// libxml2's main thread and as the default of threads whose libxml2 state is made later (core/nodecallbacks.h:
/// krux's callbacks, libxml2's switch, other code's callbacks). Chains to the callbacks installed before. Once,
/// at import.
void installIdRecordsHook() noexcept;

// (kHoldsNodeCallbacks: arbo/tree/docmarks.h)

/// A new, empty ID table for doc that interns its keys (in a dictionary of its own), so that a filing in it is
/// whole or fails (see idrecords.cpp); nullptr when memory ran out. Every ID table krux makes is one.
void* newIdTable(xmlDoc* doc) noexcept;

/// Whether doc collects IDs: it has an ID table, or was made to collect them (markCollectsIds) and has filed
/// none yet. Only readers of no record ask: one that collects none has neither.
inline bool collectsIds(const xmlDoc* doc) noexcept { return doc && (doc->ids || (doc->properties & kCollectsIds)); }
/// Makes doc collect IDs without a table yet: the table (and its dictionary) is made when the first ID is
/// filed (prepareIdTable before libxml2 files, addRecord for krux's own filings), so that a document without
/// IDs costs nothing for them.
void markCollectsIds(xmlDoc* doc) noexcept;
/// Gives doc, a document that collects IDs and has no table yet, its table before a call of libxml2 that may
/// file a record (libxml2 would make a table of its own, whose keys stay in the document's dictionary).
/// Cheap when doc has a table or collects none.
void prepareIdTable(xmlDoc* doc) noexcept;
void prepareParsedIdTableSlow(xmlParserCtxt* ctxt, int nbAttributes, const xmlChar** attributes) noexcept;
/// Whether an attribute of a start tag (libxml2's SAX2 array, nbAttributes entries) has the prefix xml.
inline bool xmlPrefixedAttribute(const xmlParserCtxt* ctxt, int nbAttributes, const xmlChar** attributes) noexcept {
    // five entries per attribute: local name, prefix, URI, value start and end; the parser interns prefixes:
    // its own "xml" is str_xml
    for (int i = 0; i < nbAttributes; ++i)
        if (attributes[5 * i + 1] == ctxt->str_xml) return true;
    return false;
}
/// The same for a start tag ctxt is about to build in its document with these attributes (libxml2's SAX2 array
/// of nbAttributes five-pointer entries, or nullptr), made only when one of them may be an ID: an xml:id, any
/// attribute where the document has a DTD, an id attribute in HTML. Inline: called for every start tag.
inline void prepareParsedIdTable(xmlParserCtxt* ctxt, int nbAttributes, const xmlChar** attributes) noexcept {
    xmlDoc* doc = ctxt->myDoc;
    if (doc && !doc->ids && (doc->properties & kCollectsIds) && nbAttributes > 0 && attributes &&
        (doc->intSubset || doc->extSubset || doc->type == XML_HTML_DOCUMENT_NODE ||
         xmlPrefixedAttribute(ctxt, nbAttributes, attributes)))
        prepareParsedIdTableSlow(ctxt, nbAttributes, attributes);
}
/// The same for an HTML start tag (SAX1's NULL-terminated name/value array).
void prepareHtmlIdTable(xmlDoc* doc, const xmlChar** atts) noexcept;
void prepareIdTableForAttributeSlow(xmlDoc* doc, const xmlNs* ns, const xmlChar* name) noexcept;
/// The same before libxml2 sets or makes an attribute called name in ns on element (an ID where it is an
/// xml:id, or where the document's DTD or HTML say so).
inline void prepareIdTableForAttribute(const xmlNode* element, const xmlNs* ns, const xmlChar* name) noexcept {
    xmlDoc* doc = element ? element->doc : nullptr;
    if (doc && !doc->ids && (doc->properties & kCollectsIds)) prepareIdTableForAttributeSlow(doc, ns, name);
}
/// The same before libxml2 copies nodes of source into doc: it files the copies of IDs where source has a table.
void prepareIdTableForCopy(xmlDoc* doc, const xmlDoc* source) noexcept;

/// Keeps libxml2's node callbacks (which it calls only while its switch is on) on from now until xmlFreeDoc
/// reports doc, when doc's ID table holds a record: called by each filing below, and after each call of
/// libxml2 that may file a record (copies, xmlNewNsProp, xmlSetNsProp) on every path, before anything can
/// free what it filed. Cheap after the first hold of a document.
void noteIdTable(xmlDoc* doc) noexcept;

/// Notes that an ID value of doc has (or had) more than one carrier (a duplicate the parser or a filing met):
/// from then on, dropping a record of doc hands its value over to the first other carrier in document order.
void noteSharedIdValues(xmlDoc* doc) noexcept;

/// Whether the parser would file a, an attribute of element: doc's declarations make it an ID, or it is an
/// xml:id (which the HTML parser files too, by its name as written, though xmlIsID does not count it there).
bool declaredId(xmlDoc* doc, xmlNode* element, xmlAttr* a) noexcept;
/// Whether a change of attr's value must go through changeIdValue: attr is an ID attribute, or one its
/// document's declarations make an ID that is none now (a later carrier of a value another holds, or empty).
bool carriesIdValue(xmlAttr* attr) noexcept;

/// A set of attributes in the order they were gathered (document order for a subtree), asked once sealed.
class IdAttributes {
public:
    /// What a gathering is for.
    enum Gather : unsigned char {
        kFiled,     // the ID attributes: of elements, XInclude markers, entities' nodes (top a DTD node)
        kInTree,    // those, and pending ones made IDs
        kDeclared,  // those too, and each attribute the document's declarations make an ID made one (where the
                    // document collects IDs: has a table)
    };
    /// Adds the attributes of top's subtree (top included) gathered as asked; false when memory ran out (then
    /// the set holds only part of them).
    [[nodiscard]] bool collect(xmlNode* top, Gather gather = kFiled) noexcept;
    [[nodiscard]] bool add(xmlAttr* attr) noexcept { return attrs_.push(attr); }
    /// Makes find() quick; false when memory ran out (find() then searches the whole set).
    bool seal() noexcept;
    bool empty() const noexcept { return attrs_.size() == 0; }
    bool sealed() const noexcept { return sorted_.size() == attrs_.size(); }
    size_t size() const noexcept { return attrs_.size(); }
    xmlAttr* operator[](size_t i) const noexcept { return attrs_[i]; }
    /// attr's position, or size() when it is not in the set; compares addresses only.
    size_t find(const xmlAttr* attr) const noexcept;

private:
    struct Sorted {
        const xmlAttr* attr;
        size_t at;  // its position in attrs_
    };
    GrowableArray<xmlAttr*, 8> attrs_;  // borrowed: live attributes of the trees the set was gathered from
    GrowableArray<Sorted, 8> sorted_;   // attrs_ by address, once sealed
};

// ---- dropping records: before an attribute is freed, cut out, moved to another document or retyped ----

/// Drops every record of doc's table that points at one of attrs (sealed): each looked for under its
/// attribute's key, the table scanned once for the attributes whose record was not there.
void forgetIdRecords(xmlDoc* doc, const IdAttributes& attrs) noexcept;
/// The same for the ID attributes of top's subtree, in the table of top's document (no walk when it is empty):
/// before the subtree is freed (libxml2's own removal may miss their records) or moved to another document.
void forgetIdsBelow(xmlNode* top) noexcept;
/// Before top's subtree (out of its document's tree) is freed: libxml2 reports each attribute it frees to the
/// deregistration callback, which drops its record; only where a value of the document has other carriers
/// are they dropped now, so that those carriers take them over.
void releaseIdsBelow(xmlNode* top) noexcept;
/// The same for one attribute.
void forgetIdsOf(xmlAttr* attr) noexcept;
/// forgetIdsBelow, and the attributes are IDs no more: the subtree stops being elements (XInclude markers) or
/// its IDs cannot be made sure of (memory ran out).
void dropIdsBelow(xmlNode* top) noexcept;
/// The same for the attributes of a list (an element's own attributes, not its subtree's).
void dropIdsOfAttributes(xmlAttr* list) noexcept;
/// forgetIdsBelow, and the attributes' IDs pending: top's subtree is cut out of its document's tree.
void pendIdsBelow(xmlNode* top) noexcept;

// ---- filing records: after code that made ID attributes or filed records as it chose ----

/// Files the attributes of attrs (ID attributes of doc's tree, without a record in doc's table other than
/// one under their key) under their keys; one whose key another's record holds is an ID no more. false when
/// memory ran out for one (it is no ID then, and its value has no record).
bool fileIdRecords(xmlDoc* doc, IdAttributes& attrs) noexcept;
/// The same for the ID attributes of top's subtree (pending ones included), in the table of top's document,
/// after the subtree came into the document's tree (a copy linked there); IDs pending where it is not in one.
void fileIdsBelow(xmlNode* top) noexcept;
/// xmlIsID(doc, element, a) == 1, with no call where it cannot be: a document without declarations that is
/// not HTML makes only xml:id an ID, an attribute in a namespace.
bool isIdIn(xmlDoc* doc, xmlNode* element, xmlAttr* a) noexcept;

/// Whether an attribute of doc's may be typed an ID (or a pending one): only where a filing typed it, in a
/// document that has or had a table (with a record: kHoldsNodeCallbacks), collects IDs, or took them from
/// elsewhere (noteTookIds). Elsewhere no attribute's type needs a look.
inline bool mayHoldIds(const xmlDoc* doc) noexcept {
    return doc && (doc->ids || (doc->properties & (kCollectsIds | kHoldsNodeCallbacks | kTookIds)));
}

/// Notes that doc took ID attributes (or pending ones) from elsewhere: a subtree moved or copied into it.
inline void noteTookIds(xmlDoc* doc) noexcept {
    if (doc) doc->properties |= kTookIds;
}

/// The ID records of a subtree that an edit moves to a place in a document's tree, settled in two steps so that
/// the move cannot lose a value: prepare, before the subtree leaves its place, makes every allocation that filing
/// its IDs in the document it goes to needs (their records, under their keys, in that document's table), and
/// finish, once it is there, completes them with none. A move within one document's tree keeps the subtree's
/// records (its attributes stay what they were): only which carrier of a value comes first may change, which is
/// compared in document order without allocating. The reserved records go again when the move does not happen.
class [[nodiscard]] MovedIds {
public:
    MovedIds() noexcept = default;
    MovedIds(const MovedIds&) = delete;
    MovedIds& operator=(const MovedIds&) = delete;
    ~MovedIds() {
        if (doc_) release();
    }
    /// Whether node's subtree may carry IDs into place's document: an attribute is an ID (or a pending one) only
    /// where a filing typed it, in a document that has or had a table, or where it came from such a document
    /// (noteTookIds), or where the declarations of a document that collects IDs make it one. When not, the move
    /// needs nothing.
    static bool mayCarry(const xmlNode* node, const xmlNode* place) noexcept {
        const xmlDoc* doc = place->doc;
        const xmlDoc* from = node->doc;
        return doc && from &&
               (doc->ids || (doc->properties & kCollectsIds) || from->ids ||
                (from->properties & (kCollectsIds | kHoldsNodeCallbacks | kTookIds)));
    }
    /// Before node leaves its place for one beside or below place (once per object): false when memory ran out
    /// (nothing changed, no exception set). leaves: node is cut out of its document's tree before it moves (the
    /// removals of a slice assignment), so that it comes back into the tree as from elsewhere.
    [[nodiscard]] bool prepare(xmlNode* node, const xmlNode* place, bool leaves = false) noexcept {
        return !mayCarry(node, place) || prepareMayCarry(node, place, leaves);
    }
    /// After prepare, before the removals that go with the move (a slice assignment's old children, whose ID
    /// attributes are going, sealed): the record of an attribute of going that holds a value the subtree brings
    /// changes hands to the subtree's attribute now, so that the removals leave it and finish needs no new one;
    /// that attribute of going is pending from now (it leaves the tree). Allocates nothing. Whether a record
    /// changed hands: then, in a document whose values had several carriers, settleIdCarriers once the moves end.
    bool takeOver(const IdAttributes& going) noexcept;
    /// Whether prepare foresaw ID attributes to file (files() with something to settle).
    bool foresees() const noexcept { return kind_ == Kind::kFiling && entries_.size() > 0; }
    /// Back to the state of a new object (what was reserved goes).
    void reset() noexcept {
        release();
        typesDeclared_ = false;
    }
    /// Whether the move files the subtree's IDs with what prepare made (then typesDeclared says whether the
    /// document's declarations make its attributes IDs, as they did when prepare foresaw them).
    bool files() const noexcept { return kind_ == Kind::kFiling; }
    bool typesDeclared() const noexcept { return typesDeclared_; }
    /// Whether an ID attribute the move files is in the XML namespace (xml:id), which its new document declares.
    bool filesXmlIds() const noexcept { return xmlIds_; }
    /// After the subtree of top came to its place in the tree: settles its records as prepared; false when
    /// nothing was prepared (the caller files them as any other subtree's).
    bool finish(xmlNode* top) noexcept;

private:
    enum class Kind : unsigned char {
        kNone,    // not prepared, or done
        kWithin,  // a move within the document's tree: the records stay
        kFiling,  // into the tree from elsewhere: entries_ foresee its ID attributes
    };
    struct Entry {
        xmlAttr* attr;       // borrowed: an attribute that will be an ID in doc_
        const xmlChar* key;  // its key there (nullptr: it reads as nothing); borrowed from its value, or made
        xmlChar* made;       // owned: the key when made
        xmlID* record;       // owned by doc_'s table: the record reserved for it, or nullptr where the key was held
    };
    [[nodiscard]] bool prepareMayCarry(xmlNode* node, const xmlNode* place, bool leaves) noexcept;
    void release() noexcept;
    Kind kind_ = Kind::kNone;
    bool typesDeclared_ = false;   // doc_ collected IDs before the move (its declarations type the attributes)
    bool madeTable_ = false;       // doc_'s table was made for the reservation
    bool xmlIds_ = false;          // an entry's attribute is in the XML namespace
    xmlDoc* doc_ = nullptr;        // borrowed: the document the subtree goes to
    GrowableArray<Entry, 4> entries_;  // in document order
    size_t ownEntries_ = 0;        // the first entries: carriers doc_'s tree held where the move makes it collect IDs
};

/// After moves into doc's tree whose records changed hands before the removals that went with them
/// (MovedIds::takeOver), where a value of doc has or had several carriers: each carrier compared with its value's
/// record in document order, the first taking it (the removals handed over none of those). Allocates nothing but
/// for the key of a value that is not one plain text.
void settleIdCarriers(xmlDoc* doc) noexcept;

/// For attr, which a libxml2 setter has just made or given the value filedUnder: a record the setter filed under
/// no name (in a table without a dictionary, where its copy of the key failed) goes, with its table
/// (idrecords.cpp, "Filings are whole"), and attr is no ID. Before anything frees attr or gives up on it.
void settleSetterFiling(xmlAttr* attr, const xmlChar* filedUnder) noexcept;
/// For attr, an ID attribute that libxml2 has just filed under filedUnder (a setter's value as given): filed
/// under its key instead, or pending while its element is not in the document's tree.
/// false when memory ran out (attr is then no ID).
[[nodiscard]] bool refileId(xmlAttr* attr, const xmlChar* filedUnder) noexcept;
/// Gives attr the value fresh (a text node made for it); for an ID attribute (or one the declarations make an
/// ID) with its record: filed under the new
/// key (or no ID, where another's record holds it) before the old record and value go, so that false (memory
/// ran out; fresh freed) leaves the attribute and the table as they were.
[[nodiscard]] bool changeIdValue(xmlAttr* attr, xmlNode* fresh) noexcept;
/// For an element the parser has just built: libxml2 filed its ID attributes in filedIn (the parse's document)
/// under their values as written (attributes: the start tag's array, five entries each); they are filed under
/// their keys in the document the element is in, or are IDs no more where that document's declarations do
/// not make them ones (an open element was moved into another document).
void fileParsedIds(xmlDoc* filedIn, xmlNode* node, int nbAttributes, const xmlChar** attributes) noexcept;
/// The same for the element a start tag has just made (ctxt's node, when it is not parent, the node before).
void fileParsedIds(xmlParserCtxt* ctxt, xmlNode* parent, int nbAttributes, const xmlChar** attributes) noexcept;
/// After code that filed records as it chose in top's subtree (libxslt writing there, XInclude): every record
/// of the table of top's document that points at an attribute of the subtree goes, found in one scan, and the
/// subtree's ID attributes (and those its document's declarations make IDs) are filed under their keys. false
/// when memory ran out: then the document keeps no record and its tree no ID (its next filing makes a table).
bool settleIdsBelow(xmlNode* top) noexcept;
/// The same for a whole document another code made or filled (a copy, an adopted document, a transform's
/// result, a parse that gave entities nodes): every record that points at no attribute of the document's tree
/// goes too (found by a walk, never followed). false when memory ran out, as for settleIdsBelow.
bool settleIdTable(xmlDoc* doc) noexcept;
/// For a parsed document: settleIdTable when its entities' nodes carry ID attributes (the parser files those,
/// which then hold the keys of their copies in the tree).
void settleEntityIds(xmlDoc* doc) noexcept;
/// After a validator ran over top's subtree: a record of an attribute it typed otherwise (XML Schema makes a
/// DTD's ID an IDREF) goes, and so do those it filed where top is not in its document's tree (IDs pending).
void forgetRetypedIds(xmlNode* top) noexcept;
/// Moves the records of from's table that point at attributes now in another document (libxml2's parser files
/// what it builds below an open element that was moved away in the parse's own document) to that document,
/// where its declarations make them IDs.
void fileIdsOfMovedAttributes(xmlDoc* from) noexcept;

/// A new ID table for doc holding records of the xml:id attributes of top's subtree under their keys (the IDs
/// the subtree has when written out alone: a DTD's would not come along), the first of a key winning; the
/// attributes are left as they are. nullptr when there are none, the document collects no IDs (has no table)
/// or memory ran out.
void* subtreeIdTable(xmlNode* top, xmlDoc* doc) noexcept;

/// The IDs of a validator's run (XML Schema, RELAX NG) over a subtree lent to a document of its own. libxml2 files
/// the IDs and IDREFs it meets in the document the attributes are in, where the subtree standing alone would find
/// only its own and compare its IDREFs with those: the run's tables() stand in for that document's while the element
/// is out, starting with the subtree's ID attributes (under the keys the document has them) and no IDREFs. Once the
/// element is back in its place, settle() files the IDs the run made in the document's table under the run's keys
/// (pending where the subtree is out of the tree; an attribute whose value another carrier holds takes it only by
/// coming first in document order), and frees the run's tables.
class [[nodiscard]] SubtreeIdRun {
public:
    SubtreeIdRun() noexcept = default;
    SubtreeIdRun(const SubtreeIdRun&) = delete;
    SubtreeIdRun& operator=(const SubtreeIdRun&) = delete;
    ~SubtreeIdRun() { settle(); }
    /// false when memory ran out (nothing made then).
    [[nodiscard]] bool start(xmlNode* top) noexcept;
    StandInTables* tables() noexcept { return &tables_; }
    /// With the element back in its place (the lend ended); a no-op when nothing was started.
    void settle() noexcept;

private:
    xmlNode* top_ = nullptr;  // borrowed: the subtree's top, nullptr when nothing was started
    IdAttributes held_;       // the subtree's ID attributes before the run: their records stay the document's
    StandInTables tables_;    // owned: the run's ID and IDREF tables
};

/// For a run that files IDs of its own in a table it starts afresh (DTD validation: the IDs of the DTD it
/// checks against, under values of its choosing, and the types of that DTD on every attribute it checks):
/// doc's table is set aside meanwhile; when the object goes, the run's table is freed, doc's is back, the
/// attributes of doc's tree the run made IDs are none again and the ID attributes it typed otherwise are IDs
/// again: validating against another DTD changes neither the document's ID types nor its table.
class [[nodiscard]] IdTableSetAside {
public:
    IdTableSetAside() noexcept = default;
    IdTableSetAside(const IdTableSetAside&) = delete;
    IdTableSetAside& operator=(const IdTableSetAside&) = delete;
    ~IdTableSetAside() { restore(); }
    /// false when memory ran out (nothing set aside then).
    [[nodiscard]] bool setAside(xmlDoc* doc) noexcept;
    void restore() noexcept;

private:
    xmlDoc* doc_ = nullptr;  // borrowed: the document whose table is set aside, nullptr when none is
    void* ids_ = nullptr;    // owned while set aside: doc_'s own table
    IdAttributes typed_;     // the ID attributes of doc_'s tree before the run
};

// ---- readers ----

/// The element of attr, the attribute a record filed under key points at, when attr is an ID attribute (or an
/// xml:id) with that key; the record is trusted as libxml2 trusts it (the rule above holds by construction:
/// see installIdRecordsHook). nullptr when there is none.
xmlNode* elementOfIdRecord(xmlDoc* doc, const xmlAttr* attr, const xmlChar* key) noexcept;
/// The element the record of doc's table under key names, as elementOfIdRecord answers: O(1).
xmlNode* elementOfId(xmlDoc* doc, const xmlChar* key) noexcept;

/// XPath's id(), answering by elementOfId; replaces libxml2's in the contexts krux evaluates with.
void checkedIdFunction(xmlXPathParserContext* ctxt, int nargs) noexcept;
/// Puts checkedIdFunction in ctxt's function table in place of libxml2's; false when memory ran out.
bool useCheckedIdFunction(xmlXPathContext* ctxt) noexcept;

}  // namespace krux
