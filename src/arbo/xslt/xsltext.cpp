// XSLT extension elements written in Python: the libxslt callback that runs XSLTExtension.execute() with
// proxies valid only during the call, and apply_templates()/process_children(), which run the stylesheet
// from inside execute().
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <utility>

#include "arbo/tree/idrecords.h"
#include "arbo/base/lends.h"
#include "arbo/tree/treehelpers.h"
#include "core/xmlalloc.h"
#include "core/args.h"
#include "core/compat_python.h"
#include "arbo/tree/docguard.h"
#include "arbo/tree/movenode.h"
#include "arbo/errors/exception_context.h"
#include "arbo/base/startup.h"
#include "arbo/tree/proxy.h"
#include "arbo/lookup/readonlytree.h"
#include "core/nomemory.h"
#include "core/ref.h"
#include "core/dicthold.h"
#include "arbo/errors/xmlerror.h"
#include "arbo/xslt/xslt.h"

namespace krux {

namespace msg {
constexpr char kNotFound[] = "extension element %U not found";
constexpr char kExecuteFailed[] = "Error executing extension element '%s': %s";
constexpr char kExecuteAborted[] = "Error executing extension element '%s'";
constexpr char kEvaluationFailed[] = "Error during XSLT extension element evaluation";
constexpr char kUnsupportedElementType[] = "Unsupported element type: %d";
constexpr char kUnsupportedResult[] = "unsupported XSLT result type: %d";
constexpr char kContextNotInitialised[] = "XSLT context not initialised";
constexpr char kNoExtensionRunning[] =
    "results can only be collected while an extension element runs: pass an output_parent";
constexpr char kIncorrectType[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr char kNotAnExtension[] = "Cannot convert %.200s to %.200s";
constexpr char kNotTransformThread[] =
    "the transform's templates run only from its extension element's execute(), in the transform's thread";
constexpr char kInsidePause[] =
    "the transform's templates cannot run from inside another operation's Python code: call this from execute() "
    "itself";
}  // namespace msg

namespace {

struct KruxXSLTExtension;

/// C operations of XSLTExtension; slot order is ABI: append, never reorder.
struct XSLTExtensionOps {
    /// The children of parent as a list of texts and read-only proxies (the elements are cut out and freed
    /// with the running extension's proxies); nullptr with an exception.
    PyObject* (*collectResultContent)(KruxXSLTExtension* self, KruxXSLTContext* context, xmlNode* parent,
                                      int elementsOnly, int removeBlankText);  // 0
};

struct KruxXSLTExtension {
    PyObject_HEAD
    const XSLTExtensionOps* ops;
};

KruxXSLTContext* asContext(PyObject* op) noexcept { return reinterpret_cast<KruxXSLTContext*>(op); }

// ---- collecting results ------------------------------------------------------------------------------------

PyObject* collectResultContent(KruxXSLTExtension*, KruxXSLTContext* context, xmlNode* parent, int elementsOnly,
                               int removeBlankText) noexcept {
    Ref<> results = steal(PyList_New(0));
    if (!results) return nullptr;
    Ref<> source = borrow(context->runningExtensionProxy);
    xmlNode* child = parent->children;
    // loop invariant: child is a child of parent not looked at yet (elements already seen are cut out)
    while (child) {
        xmlNode* next = child->next;
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (!elementsOnly) {
                Ref<> text = steal(funicode(child->content ? child->content : reinterpret_cast<const xmlChar*>("")));
                if (!text) return nullptr;
                bool keep = true;
                if (removeBlankText) {
                    Ref<> stripped = steal(PyObject_CallMethod(text.get(), "strip", nullptr));
                    if (!stripped) return nullptr;
                    keep = PyUnicode_GET_LENGTH(stripped.get()) > 0;
                }
                if (keep && PyList_Append(results.get(), text.get()) < 0) return nullptr;
            }
        } else if (child->type == XML_ELEMENT_NODE) {
            Ref<> proxy = steal(newReadOnlyProxy(source.get(), child));
            if (!proxy || PyList_Append(results.get(), proxy.get()) < 0) return nullptr;
            xmlUnlinkNode(child);
            setFreeAfterUse(proxy.get());  // freed with the running extension's proxies
        } else {
            PyErr_Format(PyExc_TypeError, msg::kUnsupportedResult, static_cast<int>(child->type));
            return nullptr;
        }
        child = next;
    }
    return results.release();
}

const XSLTExtensionOps kExtensionOps = {collectResultContent};

// ---- apply_templates and process_children -------------------------------------------------------------------

// The transformation context of an _XSLTContext argument; nullptr with an exception.
xsltTransformContext* transformContextOf(PyObject* context) noexcept {
    if (!PyObject_TypeCheck(context, &KruxXSLTContextType)) {
        PyErr_Format(PyExc_TypeError, msg::kIncorrectType, "context", KruxXSLTContextType.tp_name,
                     Py_TYPE(context)->tp_name);
        return nullptr;
    }
    xsltTransformContext* ctxt = asContext(context)->transformContext;
    if (!ctxt) PyErr_SetString(PyExc_AssertionError, msg::kContextNotInitialised);
    return ctxt;
}

// One write of this thread's extension elements into a normal element's document, innermost first. The
// outermost write into a document holds it exclusively; a nested extension element may write into the same
// document as the outer one does (libxslt only adds nodes there), so it takes no guard of its own.
struct OutputWrite {
    KruxDocument* doc;   // borrowed: kept by the guard of the outermost write into it
    OutputWrite* outer;  // the enclosing write of this thread (on its stack), or nullptr
};
thread_local OutputWrite* tOutputWrites = nullptr;

bool writesInto(KruxDocument* doc) noexcept {
    for (OutputWrite* w = tOutputWrites; w; w = w->outer)
        if (w->doc == doc) return true;
    return false;
}

// libxslt remembers the text it wrote last by its content's address and appends there in place while the
// output's last text node still has that address: after Python code has run, that text may be freed and a
// new one made at the same address, so the memory is forgotten whenever Python code has run or will run.
void forgetLastText(xsltTransformContext* ctxt) noexcept {
    ctxt->lasttext = nullptr;
    ctxt->lasttsize = 0;
    ctxt->lasttuse = 0;
}

// libxslt goes on with the transform that called the extension, on its input as the transform sees it: the
// holds that the extension element's call paused are taken back (waiting for other threads' readers that came
// meanwhile) and the lends it paused are out again, however many other operations' lend pauses lie between
// (the extension may call this from inside another evaluation's callback); both pause again after. 0, or -1
// with an exception: called from elsewhere than the Python code of the transform's own thread, from inside a
// pause of document uses that began in that code, or a hold that could not be taken back (body not run).
template <typename Body>
int runOnLentTree(xsltTransformContext* ctxt, Body& body) noexcept {
    TransformPause* paused = TransformPause::of(ctxt);
    if (!paused || !paused->innermost()) {
        PyErr_SetString(PyExc_RuntimeError, paused ? msg::kInsidePause : msg::kNotTransformThread);
        return -1;
    }
    if (paused->resume() < 0) return -1;
    {
        LendsResumed resumed(ctxt);
        forgetLastText(ctxt);
        body();
        forgetLastText(ctxt);
    }
    paused->pause();
    return 0;
}

// Runs body with the output going to output_parent (or to a temporary parent whose content is collected).
template <typename Body>
PyObject* runIntoOutput(PyObject* self, PyObject* contextArg, xsltTransformContext* ctxt, PyObject* outputParent,
                        PyObject* elementsOnlyArg, PyObject* removeBlankTextArg, Body&& body) noexcept {
    KruxXSLTContext* context = asContext(contextArg);
    int elementsOnly = PyObject_IsTrue(elementsOnlyArg);
    int removeBlankText = elementsOnly < 0 ? -1 : PyObject_IsTrue(removeBlankTextArg);
    if (removeBlankText < 0) return nullptr;
    if (outputParent != Py_None) {
        xmlNode* parent = nonRoNodeOf(outputParent);
        if (!parent) return nullptr;
        // a normal element of some document: libxslt writes into it while the templates' callbacks run, which
        // may read that document but not change it (they could free the parent written into)
        DocumentExclusive editing;
        OutputWrite write = {nullptr, tOutputWrites};
        if (isElement(outputParent)) {
            auto* element = reinterpret_cast<KruxElement*>(outputParent);
            if (!writesInto(guardedDocument(element)) && editing.enterFor(element) < 0) return nullptr;
            // held while a nested extension element runs (a transform pauses this thread's uses then): its
            // execute() may append into it with the GIL held, which another thread's GIL-free read of the document
            // would race with; given back while an extension function or a resolver of the templates runs
            editing.holdThroughPauses();
            write.doc = guardedDocument(element);
        }
        // libxslt looks names up in that document's dictionary as it writes, and so do the fixes below, with the
        // GIL kept; the templates' callbacks may let other threads run meanwhile: held for the scope
        DictWriting holding{DictsReached(parent->doc ? parent->doc->dict : nullptr)};
        if (holding.failed()) return nullptr;
        if (parent->doc && !makeXmlNamespaceWhole(parent->doc)) return raiseNoMemory();
        tOutputWrites = &write;
        xmlNode* saved = std::exchange(ctxt->insert, parent);
        AllocationWatch watch;
        int ran = runOnLentTree(ctxt, body);
        ctxt->insert = saved;
        tOutputWrites = write.outer;
        if (ran < 0) return nullptr;
        // libxslt names what it adds with strings of the transform's dictionary, which dies with the
        // transform: another document's nodes get them from that document's own dictionary
        if (parent->doc && parent->doc->dict != ctxt->dict)
            fixDictNamesInSubtree(parent, ctxt->dict, parent->doc->dict);
        // and files the IDs of what it adds as it chooses, in the document the nodes were made in (the
        // transform's result is filed when the transform ends); where memory ran out there, that document keeps
        // no ID and the call fails
        if (parent->doc && parent->doc != ctxt->output && !settleIdsBelow(parent)) return raiseNoMemory();
        // (libxslt leaves out what it could not make, and the transform's own watch does not count this call)
        if (watch.checkReplacing() < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (context->runningExtensionProxy == Py_None) {
        // nothing would ever free what is collected
        PyErr_SetString(PyExc_RuntimeError, msg::kNoExtensionRunning);
        return nullptr;
    }
    if (ctxt->output && !makeXmlNamespaceWhole(ctxt->output)) return raiseNoMemory();
    xmlNode* parent = xmlNewDocNode(ctxt->output, nullptr, reinterpret_cast<const xmlChar*>("fake-parent"), nullptr);
    if (!parent) return raiseNoMemory();
    xmlNode* saved = std::exchange(ctxt->insert, parent);
    AllocationWatch watch;
    int ran = runOnLentTree(ctxt, body);
    ctxt->insert = saved;
    if (ran < 0) {
        freeXmlNode(parent);
        return nullptr;
    }
    auto* extension = reinterpret_cast<KruxXSLTExtension*>(self);
    Ref<> results = steal(watch.ranOut() ? nullptr : extension->ops->collectResultContent(extension, context, parent,
                                                                                          elementsOnly, removeBlankText));
    forgetIdsBelow(parent);
    freeXmlNode(parent);
    if (watch.checkReplacing() < 0) return nullptr;
    return results.release();
}

PyObject* extensionApplyTemplates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"context", "node", "output_parent", "elements_only", "remove_blank_text"};
    PyObject* v[5] = {nullptr, nullptr, Py_None, Py_False, Py_False};
    if (parseArguments(signature("apply_templates", names, 3, 2), args, nargs, kwnames, v) < 0) return nullptr;
    xsltTransformContext* ctxt = transformContextOf(v[0]);
    if (!ctxt) return nullptr;
    xmlNode* node = roNodeOf(v[1]);
    if (!node) return nullptr;
    return runIntoOutput(self, v[0], ctxt, v[2], v[3], v[4], [&]() noexcept { xsltProcessOneNode(ctxt, node, nullptr); });
}

PyObject* extensionProcessChildren(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"context", "output_parent", "elements_only", "remove_blank_text"};
    PyObject* v[4] = {nullptr, Py_None, Py_False, Py_False};
    if (parseArguments(signature("process_children", names, 2, 1), args, nargs, kwnames, v) < 0) return nullptr;
    xsltTransformContext* ctxt = transformContextOf(v[0]);
    if (!ctxt) return nullptr;
    xmlNode* inst = ctxt->inst;
    if (!inst) {
        PyErr_SetString(PyExc_AssertionError, msg::kContextNotInitialised);
        return nullptr;
    }
    return runIntoOutput(self, v[0], ctxt, v[1], v[2], v[3], [&]() noexcept {
        xsltApplyOneTemplate(ctxt, ctxt->node, inst->children, nullptr, nullptr);
    });
}

PyObject* extensionExecute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"context", "self_node", "input_node", "output_parent"};
    PyObject* v[4] = {nullptr, nullptr, nullptr, nullptr};
    if (parseArguments(signature("execute", names, 4, 4), args, nargs, kwnames, v) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kExtensionMethods[] = {
    {"execute", asCFunction(extensionExecute), kFastKeywords,
     "execute($self, context, self_node, input_node, output_parent)\n--\n\n"
     "Execute this extension element.\n\n"
     "Subclasses must override this method.  They may append\n"
     "elements to the `output_parent` element here, or set its text\n"
     "content.  To this end, the `input_node` provides read-only access\n"
     "to the current node in the input document, and the `self_node`\n"
     "points to the extension element in the stylesheet.\n\n"
     "Before anything was written to the output, `output_parent` stands for\n"
     "the output document: an element appended to it becomes the root.\n"
     "None of the three arguments may be kept beyond the call."},
    {"apply_templates", asCFunction(extensionApplyTemplates), kFastKeywords,
     "apply_templates(self, context, node, output_parent=None, *, elements_only=False, remove_blank_text=False)\n"
     "--\n\n"
     "Call this method to retrieve the result of applying templates\n"
     "to an element.\n\n"
     "The return value is a list of elements or text strings that\n"
     "were generated by the XSLT processor.  If you pass\n"
     "``elements_only=True``, strings will be discarded from the result\n"
     "list.  The option ``remove_blank_text=True`` will only discard\n"
     "strings that consist entirely of whitespace (e.g. formatting).\n"
     "These options do not apply to Elements, only to bare string results.\n\n"
     "If you pass an Element as `output_parent` parameter, the result\n"
     "will instead be appended to the element (including attributes\n"
     "etc.) and the return value will be `None`.  This is a safe way\n"
     "to generate content into the output document directly, without\n"
     "having to take care of special values like text or attributes.\n"
     "Note that the string discarding options will be ignored in this\n"
     "case."},
    {"process_children", asCFunction(extensionProcessChildren), kFastKeywords,
     "process_children(self, context, output_parent=None, *, elements_only=False, remove_blank_text=False)\n"
     "--\n\n"
     "Call this method to process the XSLT content of the extension\n"
     "element itself.\n\n"
     "The return value is a list of elements or text strings that\n"
     "were generated by the XSLT processor.  If you pass\n"
     "``elements_only=True``, strings will be discarded from the result\n"
     "list.  The option ``remove_blank_text=True`` will only discard\n"
     "strings that consist entirely of whitespace (e.g. formatting).\n"
     "These options do not apply to Elements, only to bare string results.\n\n"
     "If you pass an Element as `output_parent` parameter, the result\n"
     "will instead be appended to the element (including attributes\n"
     "etc.) and the return value will be `None`.  This is a safe way\n"
     "to generate content into the output document directly, without\n"
     "having to take care of special values like text or attributes.\n"
     "Note that the string discarding options will be ignored in this\n"
     "case."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* extensionNew(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    auto* self = reinterpret_cast<KruxXSLTExtension*>(type->tp_alloc(type, 0));
    if (self) self->ops = &kExtensionOps;
    return reinterpret_cast<PyObject*>(self);
}

// ---- the libxslt callback ------------------------------------------------------------------------------------

// The output parent handed to execute(): a restricted proxy in the instruction's group, or an opaque wrapper.
PyObject* wrapOutputParent(PyObject* selfNode, xmlNode* insert) noexcept {
    switch (insert->type) {
    case XML_ELEMENT_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return newAppendOnlyProxy(selfNode, insert);
    case XML_ENTITY_REF_NODE:
        PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, static_cast<int>(insert->type));
        return nullptr;
    default:
        return newOpaqueAppendOnlyNodeWrapper(insert);
    }
}

// The node execute() gets as its input: node itself, or the root element of a document node, which is
// found before the transform's lends are paused (a subelement lent to the document is its root only then).
xmlNode* inputNodeOf(xmlNode* node) noexcept {
    if (node && (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE))
        return xmlDocGetRootElement(reinterpret_cast<xmlDoc*>(node));
    return node;
}

// The input node handed to execute(): a read-only proxy in the instruction's group, or None.
PyObject* wrapInputNode(PyObject* selfNode, xmlNode* node) noexcept {
    if (!node) Py_RETURN_NONE;
    switch (node->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
        PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, static_cast<int>(node->type));
        return nullptr;
    default:
        return newReadOnlyProxy(selfNode, node);
    }
}

// Turns the pending exception into a libxslt error and stores it for the transformation call.
void reportFailure(KruxXSLTContext* context, xsltTransformContext* ctxt, xmlNode* inst) noexcept {
    Ref<> exc = steal(compat::fetchRaised());
    const char* name = reinterpret_cast<const char*>(inst->name ? inst->name : reinterpret_cast<const xmlChar*>(""));
    Ref<> message;
    if (exc && PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        Ref<> text = steal(PyObject_Str(exc.get()));
        if (!text) {
            PyErr_Clear();
            text = steal(PyObject_Repr(exc.get()));
        }
        Ref<> bytes = text ? steal(PyUnicode_AsUTF8String(text.get())) : Ref<>();
        if (bytes) message = steal(PyUnicode_FromFormat(msg::kExecuteFailed, name, PyBytes_AS_STRING(bytes.get())));
    } else {
        message = steal(PyUnicode_FromFormat(msg::kExecuteAborted, name));
    }
    const char* report = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    Ref<> failure;
    if (!report) {
        failure = steal(compat::fetchRaised());
        report = msg::kEvaluationFailed;
    }
    xsltTransformError(ctxt, nullptr, inst, "%s", report);
    auto* store = reinterpret_cast<KruxExceptionContext*>(context->base.exceptionStore);
    if (!PyObject_TypeCheck(context->base.exceptionStore, &KruxExceptionContextType)) return;
    // the exception of the failure itself when handling went wrong, else the extension's
    compat::restoreRaised(failure ? failure.release() : exc.release());
    store->ops->storeRaised(store);
}

}  // namespace

void callExtensionElement(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, xsltElemPreComp*) noexcept {
    GilAcquire gil;  // the transformation runs without the GIL
    if (!inst || !inst->ns || !inst->ns->href || !ctxt || !ctxt->xpathCtxt || !ctxt->xpathCtxt->userData) return;
    auto* found = static_cast<PyObject*>(ctxt->xpathCtxt->userData);
    if (!PyObject_TypeCheck(found, &KruxXSLTContextType)) return;
    Ref<> keepContext = borrow(found);
    KruxXSLTContext* context = asContext(found);
    SavedError outer;  // an exception pending in a nested caller stays as it is
    // nested extension elements: the outer execution's proxy comes back when this one ends
    Ref<> savedRunning = borrow(context->runningExtensionProxy);
    Ref<> selfNode;
    Ref<> outputParent;
    xmlNode* input = inputNodeOf(node);
    bool ok = [&]() -> bool {
        LendsPaused paused(ctxt);  // the extension sees the tree outside any lend
        TransformPause transformPaused(ctxt, transformCode::kElement);  // (after the lends are back)
        Ref<> key = steal(Py_BuildValue("(y y)", reinterpret_cast<const char*>(inst->ns->href),
                                        reinterpret_cast<const char*>(inst->name)));
        if (!key) return false;
        PyObject* extension = PyDict_Check(context->elementExtensions)
                                  ? PyDict_GetItemWithError(context->elementExtensions, key.get())
                                  : nullptr;  // borrowed
        if (!extension) {
            if (PyErr_Occurred()) return false;
            Ref<> name = steal(funicode(inst->name));
            Ref<> text = name ? steal(PyUnicode_FromFormat(msg::kNotFound, name.get())) : Ref<>();
            if (text) PyErr_SetObject(PyExc_KeyError, text.get());
            return false;
        }
        Ref<> keepExtension = borrow(extension);
        if (extension != Py_None && !PyObject_TypeCheck(extension, &KruxXSLTExtensionType)) {
            PyErr_Format(PyExc_TypeError, msg::kNotAnExtension, Py_TYPE(extension)->tp_name,
                         KruxXSLTExtensionType.tp_name);
            return false;
        }
        if (!(selfNode = steal(newReadOnlyProxy(Py_None, inst)))) return false;
        if (!ctxt->insert) {
            PyErr_Format(PyExc_TypeError, msg::kUnsupportedElementType, 0);
            return false;
        }
        if (!(outputParent = steal(wrapOutputParent(selfNode.get(), ctxt->insert)))) return false;
        Ref<> inputNode = steal(wrapInputNode(selfNode.get(), input));
        if (!inputNode) return false;
        Py_SETREF(context->runningExtensionProxy, newRef(selfNode.get()));
        UserCodeFailures own;
        Ref<> result = steal(PyObject_CallMethod(extension, "execute", "OOOO", found, selfNode.get(),
                                                 inputNode.get(), outputParent.get()));
        return static_cast<bool>(result);
    }();
    forgetLastText(ctxt);
    if (!ok) reportFailure(context, ctxt, inst);
    Py_SETREF(context->runningExtensionProxy, savedRunning.release());
    if (selfNode) freeReadOnlyProxies(selfNode.get());
    // an opaque output parent is in no group: it ends with the call too
    if (outputParent) invalidateOpaqueWrapper(outputParent.get());
}

PyTypeObject KruxXSLTExtensionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo.XSLTExtension",
    .tp_basicsize = sizeof(KruxXSLTExtension),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Base class of an XSLT extension element.\n    ",
    .tp_methods = kExtensionMethods,
    .tp_new = extensionNew,
};

int readyXSLTExtensionType(PyObject* module) noexcept {
    return readyType(module, &KruxXSLTExtensionType, &kExtensionOps, true);
}

}  // namespace krux
