// Copies: of a node (libxml2's own, kept only when whole), of a subtree into a document (deep, without
// recursion), of a document's children and of a whole document; the copies written in place of a subtree
// whose namespace URIs need escaping; and the binding of entity references that come into another document by
// a move or a copy, which copies what their declarations read.
#pragma once

#include <Python.h>
#include <libxml/entities.h>
#include <libxml/tree.h>

#include "core/growable.h"
#include "krux/arbo.h"

namespace krux {

// ---- libxml2's copies, kept only when whole -----------------------------------------------------------

/// Whether the copy (from copy on, its following siblings too when siblings, below each too when deep) has what it
/// must have copied of source: the names of named nodes and attributes and the URIs of namespaces that source has.
bool copiedWhole(xmlNode* source, xmlNode* copy, bool siblings, bool deep) noexcept;
/// libxml2's deep copies, kept only when whole (else freed, and nullptr): libxml2 leaves out what it could not copy
/// (a name, a value, a namespace) and goes on. Whole means no report of memory running out came meanwhile and
/// every copied node, attribute and namespace has its name and URI. nullptr also when libxml2 made nothing.
xmlNode* copyNodeWhole(xmlNode* node, xmlDoc* doc, int extended) noexcept;  /// xmlDocCopyNode (doc may be nullptr)
xmlNode* copyNodeListWhole(xmlDoc* doc, xmlNode* first) noexcept;             /// xmlDocCopyNodeList
xmlDoc* copyDocWhole(xmlDoc* doc, int recursive) noexcept;                    /// xmlCopyDoc
xmlDtd* copyDtdWhole(xmlDtd* dtd) noexcept;                                   /// xmlCopyDtd
/// A document like doc without its content (its properties, no DTD, no nodes) whose names go into a new private
/// dictionary when privateDict (nothing but its owner adds to it), else into the calling thread's; nullptr with an
/// exception.
xmlDoc* emptyDocLike(xmlDoc* doc, bool privateDict = false) noexcept;
/// Copies the text run starting at first to after target; -1 with MemoryError.
int copyTail(xmlNode* first, xmlNode* target) noexcept;

// ---- entity references that join another document (the move code binds them too) ---------------------

/// Whether a declaration of another document, with the declarations its text refers to, reads the same in this one.
struct FitVerdict {
    xmlEntity* declaration;
    xmlDoc* doc;
    bool fits;
};

/// What binding the references of one move or copy leaves to do once the walk that met them is over.
struct ReferenceBinding {
    GrowableArray<FitVerdict> verdicts;  // (a move or copy meets few names, often many times)
    GrowableArray<xmlNode*> expand;     // references to replace by copies of the tree of the declaration they
                                        // still point at (another document's, alive for the operation)
    GrowableArray<xmlEntity*> filling;  // declarations whose trees are being copied (a loop copies no further)
    size_t made = 0;                    // nodes the expansions made so far
    bool bounded = false;               // made went past kExpandedNodesBound
    GrowableArray<xmlEntity*>* copied = nullptr;  // borrowed, or nullptr: where a move's preparation notes the
                                                  // declarations it copies in, whose waiting references are bound
                                                  // once the move is made (nullptr where one is not noted)
    GrowableArray<xmlEntity*>* filled = nullptr;  // borrowed, or nullptr: where it notes the declarations it gives
                                                  // copies of a tree (freed again when it is undone)
};

// ---- the binding of references that join another document, for the move's preparation ----

namespace msg {
/// what a copy or move whose references' expansions passed kExpandedNodesBound raises
inline constexpr char kAmplification[] = "Maximum entity amplification factor exceeded";
}  // namespace msg

// Nodes the expansions of one move or copy may make: past this, the move fails with the parser's message.
constexpr size_t kExpandedNodesBound = size_t{1} << 20;
/// (Each as described where it is defined, in tree/copynode.cpp.)
bool expandsInOtherDocument(const xmlNode* ref) noexcept;
int fitsDocument(xmlEntity* from, xmlDoc* doc, ReferenceBinding& binding) noexcept;
void pointAtDeclaration(xmlNode* ref, xmlDoc* doc) noexcept;
void bindWaitingReferences(xmlDoc* doc, xmlEntity* made) noexcept;
int referenceText(const xmlNode* ref, xmlChar** value) noexcept;
bool copyDeclarationTree(xmlEntity* into, xmlEntity* from, xmlDoc* doc, ReferenceBinding& binding) noexcept;
int copyDeclarationInto(xmlDoc* doc, const xmlNode* around, xmlEntity* from, ReferenceBinding& binding) noexcept;
void mergeTextRun(xmlNode* first, xmlNode* stop) noexcept;
xmlNode* copyNodeDeepBinding(xmlNode* top, xmlDoc* doc, ReferenceBinding& binding) noexcept;
void linkLast(xmlNode* parent, xmlNode* node) noexcept;
bool joinText(xmlNode* text, xmlNode* next) noexcept;
void spliceInPlaceOf(xmlAttr* attr, xmlNode* ref, xmlNode* text) noexcept;

/// The declaration ref (an entity reference) points at, or nullptr.
inline xmlEntity* declarationOf(const xmlNode* ref) noexcept { return reinterpret_cast<xmlEntity*>(ref->children); }
/// Whether ref points at the declaration its own document makes of its name (or at none, as its document).
bool readsOwnDeclaration(const xmlNode* ref) noexcept;
/// ref, a reference in attr's value that does not read through its document's declarations, bound to them;
/// returns the node in its place now.
xmlNode* bindAttributeReference(xmlAttr* attr, xmlNode* ref) noexcept;
/// bindAttributeReference for each reference of attr's value that does not read through its document's
/// declarations.
void bindAttributeReferences(xmlAttr* attr) noexcept;
/// The XML namespace of another document in *slot (element's own namespace or one of its attributes') becomes
/// element's document's own; -1 when memory ran out making that one (the node is then in no namespace).
int bindXmlNamespace(xmlNode* element, xmlNs** slot) noexcept;
/// The entity references of top's subtree, in content and in attribute values, bound to their document's
/// declarations by name.
void bindReferencesBelow(xmlNode* top) noexcept;
/// Binds ref, a reference in content that reads through from (a declaration of another document, or of a subset
/// its document no longer has) to its document by the rule of copynode.cpp, or leaves it in binding.expand. -1
/// when memory ran out (ref still points at from).
int bindJoiningReference(xmlNode* ref, xmlEntity* from, ReferenceBinding& binding) noexcept;
/// Replaces each reference binding.expand holds by copies of its declaration's tree, nested references bound in
/// turn; keep (the node the operation started from) stays. -1 when memory ran out or the expansions outgrew their
/// bound (binding.bounded), with an exception when raising (else callable without the GIL).
int expandPending(ReferenceBinding& binding, const xmlNode* keep, bool raising) noexcept;
/// The references of top's subtree that do not read through their document's declarations bound to it by the
/// rule of copynode.cpp (keep, when given, stays); those in attribute values become the text they read as. -1
/// with an exception (all are bound then, some by name).
int bindJoiningReferencesBelow(xmlNode* top, const xmlNode* keep) noexcept;
/// Drops the references past size from refs.
inline void truncate(GrowableArray<xmlNode*>& refs, size_t size) noexcept {
    while (refs.size() > size) refs.pop();
}

// ---- deep copies ---------------------------------------------------------------------------------------

/// Why a copy made without the GIL failed.
enum class CopyFailure : unsigned char {
    kNoMemory,  // an allocation failed
    kBounded,   // the expansions of its references went past the bound on what one move or copy may make
};
/// Raises the exception that tells of failure (MemoryError, or KruxError naming the bound); returns nullptr.
PyObject* raiseCopyFailure(CopyFailure failure) noexcept;

/// A detached deep copy of node (no tail) made in doc without recursion; NULL when memory ran out or the
/// expansions of references that give way to their text there went past their bound, with *failure (when given)
/// saying which (no exception set: callable without the GIL).
xmlNode* copyNodeDeep(xmlNode* node, xmlDoc* doc, CopyFailure* failure = nullptr) noexcept;
/// Copies original's children into copy, which has none, without recursion, and original's internal subset (where
/// it stands, else first) with the trees its entities' references read, before the nodes whose references look
/// their declarations up in copy; the copies' IDs are filed there. false when memory ran out (no exception set:
/// callable without the GIL; copy then holds a part).
bool copyDocumentChildren(xmlDoc* original, xmlDoc* copy) noexcept;
/// For a document that code other than krux's filled with copies of source's nodes (libxslt's result), whose
/// entity references it copied by name only: each reference of doc's tree that reads no declaration, and whose
/// name source declares, is bound as one that read source's declaration and joins doc (see copynode.cpp). 0, or -1
/// when memory ran out or the expansions outgrew their bound, with *failure saying which (no exception set:
/// callable without the GIL; every reference then reads doc's declaration of its name, or none).
int bindReferencesCopiedByName(xmlDoc* doc, xmlDoc* source, CopyFailure* failure) noexcept;
/// For top, a copy libxml2 made of nodes of source (an included document) into another document, whose entity
/// references it bound by name to that document's declarations: each reference reads the declaration it read in
/// source, bound to top's document as one that joins it (see copynode.cpp), and a reference in an attribute value
/// becomes the text it read as. 0, or -1 as bindReferencesCopiedByName (no exception set: callable without the
/// GIL; every reference then reads its document's declaration of its name, or none).
int bindReferencesCopiedFrom(xmlNode* top, xmlDoc* source, CopyFailure* failure) noexcept;
/// Gives the entities declared in copy's internal subset (a copy of original, which xmlCopyDtd makes with the
/// declarations' text only) copies of the trees that references to original's declarations read: without them a
/// reference to a copied declaration reads nothing. false when memory ran out (no exception set).
bool copyEntityTrees(xmlDoc* copy, xmlDtd* original) noexcept;
/// A detached deep copy of node in doc's document, followed by a copy of its tail; nullptr with an exception.
xmlNode* copyNodeToDoc(xmlNode* node, KruxDocument* doc) noexcept;
/// The proxy of a deep copy of node made in doc (unlinked); nullptr with an exception.
PyObject* deepcopyNodeToDocument(KruxDocument* doc, xmlNode* node) noexcept;

// ---- whole documents -----------------------------------------------------------------------------------

/// A new document like doc (thread dictionary, no content) whose root or only top-level node is a deep
/// copy of node, followed by copies of its tail; nullptr with MemoryError.
xmlDoc* copyNodeIntoNewDoc(xmlDoc* doc, xmlNode* node) noexcept;
/// A new document whose root is a deep copy of root (with the declarations its ancestors make), made like base
/// (without content). With a private dictionary (the compiled stylesheet's: every call of the stylesheet reads
/// it, in any thread, so no parser may add to it), else with the calling thread's. With source given, root's
/// tree is read under source's read guard with the GIL released. nullptr with an exception.
xmlDoc* copyDocRoot(xmlDoc* base, KruxDocument* source, xmlNode* root, bool privateDict) noexcept;

// ---- copies to write ------------------------------------------------------------------------------------

/// Whether a namespace URI declared in node's subtree or in scope at node holds characters that libxml2's
/// writers (XML, HTML and canonical) would put between the quotes of a declaration unescaped.
bool namespacesNeedEscaping(xmlNode* node) noexcept;
/// Whether node's subtree holds a CDATA section outside HTML's raw text elements (script and style): the HTML
/// writer puts a section's content out as it stands, which reads back as markup wherever markup is parsed.
bool holdsCdataOutsideRawText(xmlNode* node) noexcept;
/// A deep copy of node to write instead of it: the same names, text and namespace structure, the declarations
/// in scope from outside on its top, and every declared URI escaped as an attribute value (canonical: as
/// canonical XML escapes it); with cdataAsText, CDATA sections outside HTML's raw text elements become text
/// nodes (what HTML can hold). Its nodes name doc as their document but use no dictionary, and its top has no
/// parent. NULL when memory ran out (no exception: callable without the GIL). Free with freeEscapedCopy.
xmlNode* copyWithEscapedNamespaces(xmlNode* node, xmlDoc* doc, bool canonical, bool cdataAsText) noexcept;
void freeEscapedCopy(xmlNode* copy) noexcept;

}  // namespace krux
