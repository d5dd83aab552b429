// Per-thread parser state: default parser, name dictionary and implied parser contexts.
#include <libxml/tree.h>
#include <libxml/dict.h>

#include <utility>

#include "arbo/base/startup.h"
#include "core/args.h"
#include "core/dicthold.h"
#include "core/compat_python.h"
#include "arbo/base/arbo_names.h"
#include "arbo/parse/parser_internal.h"
#include "arbo/parse/parser.h"
#include "core/nomemory.h"
#include "core/ref.h"

namespace krux {

namespace {

// Forward declaration so the operation table below can take the state type as its receiver.
struct KruxParserDictionaryContext;

// Operation table through which every service in this file reaches the state; each entry takes the
// main state as self, and most of them look up the calling thread's own state from there.
struct ParserDictionaryContextOps {
    int (*initMainParserContext)(KruxParserDictionaryContext* self);
    KruxParserDictionaryContext* (*findThreadParserContext)(KruxParserDictionaryContext* self);  /// borrowed
    int (*setDefaultParser)(KruxParserDictionaryContext* self, PyObject* parser);
    PyObject* (*getDefaultParser)(KruxParserDictionaryContext* self);  /// new reference
    xmlDict* (*getThreadDict)(KruxParserDictionaryContext* self, xmlDict* dflt);
    int (*initThreadDictRef)(KruxParserDictionaryContext* self, xmlDict** slot);
    int (*initParserDict)(KruxParserDictionaryContext* self, xmlParserCtxt* ctxt);
    int (*initDocDict)(KruxParserDictionaryContext* self, xmlDoc* doc);
    PyObject* (*findImpliedContext)(KruxParserDictionaryContext* self);  /// new reference
    int (*pushImpliedContextFromParser)(KruxParserDictionaryContext* self, PyObject* parser);
    int (*pushImpliedContext)(KruxParserDictionaryContext* self, PyObject* context);
    int (*popImpliedContext)(KruxParserDictionaryContext* self);
};

// Parser state of one thread: a main instance is kept in dictionaryState, and every other thread
// gets its own instance stored in its thread-state dict under parserStateKey.
struct KruxParserDictionaryContext {
    PyObject_HEAD
    const ParserDictionaryContextOps* ops;
    xmlDict* nameDictionary;   /// owned: one dictionary reference; a root dictionary of this thread's own
    DictHold* nameHold;        /// strong: the hold of nameDictionary (core/dicthold.h), with it
    PyObject* defaultParser;   /// strong: _BaseParser or None
    PyObject* impliedContexts; /// strong: list used as a stack
};

extern PyTypeObject ParserDictionaryContextType;
extern const ParserDictionaryContextOps dictionaryContextOps;

// Holds the main state between initParserDictionaryContext and module free; mainState() reports an
// error while it is still null.
struct DictionaryContextState {
    PyObject* globalParserContext = nullptr;  // strong: globalParserContext (released at module free)
} dictionaryState;

// Registers self as the calling thread's state, so that thread shares the main state's dictionary,
// default parser and implied stack. With no thread-state dict and no error pending, it registers
// nothing and reports success.
int pdcInitMain(KruxParserDictionaryContext* self) noexcept {
    PyObject* dict = compat::threadStateDict();  // borrowed
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    return PyDict_SetItem(dict, arboNames.parserStateKey, reinterpret_cast<PyObject*>(self));
}

// Returns a borrowed pointer to the calling thread's state, kept alive by the thread-state dict.
// With no such dict and no error pending, it falls back to self.
KruxParserDictionaryContext* pdcFindThread(KruxParserDictionaryContext* self) noexcept {
    PyObject* dict = compat::threadStateDict();
    if (!dict) return PyErr_Occurred() ? nullptr : self;
    PyObject* found = nullptr;
    // a failed look must not replace the thread's state: its implied contexts and dictionary would be lost
    if (compat::dictGetItemRef(dict, arboNames.parserStateKey, &found) < 0) return nullptr;
    // The reference from the lookup is dropped at once, so the pointer returned below stays
    // borrowed, as the table entry declares.
    Py_XDECREF(found);  // the dict keeps it alive
    if (found && Py_TYPE(found) == &ParserDictionaryContextType)
        return reinterpret_cast<KruxParserDictionaryContext*>(found);
    // A missing (or foreign) entry is replaced by a fresh state for this thread.
    Ref<> fresh = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&ParserDictionaryContextType)));
    if (!fresh) return nullptr;
    if (PyDict_SetItem(dict, arboNames.parserStateKey, fresh.get()) < 0) return nullptr;
    return reinterpret_cast<KruxParserDictionaryContext*>(fresh.get());  // the dict keeps it alive
}

// Sets only the calling thread's slot. Passing None makes the next getDefaultParser call fill the
// slot with a fresh copy again.
int pdcSetDefaultParser(KruxParserDictionaryContext* self, PyObject* parser) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return -1;
    Py_SETREF(t->defaultParser, newRef(parser));
    return 0;
}

// Copies are made lazily, in two steps. The main state's slot is filled once with a copy of
// defaultXmlParser(). Any other thread whose slot is None gets a copy of that copy. For example,
// on a new thread with both slots None, the main slot gets copy A of the base parser, the thread
// slot gets copy B of A, and B is returned. On the main thread t == self, so A itself is returned.
PyObject* pdcGetDefaultParser(KruxParserDictionaryContext* self) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return nullptr;
    if (t->defaultParser == Py_None) {
        if (self->defaultParser == Py_None) {
            PyObject* base = defaultXmlParser();
            if (!base) {
                PyErr_SetString(PyExc_RuntimeError, "no default parser");
                return nullptr;
            }
            PyObject* copy = reinterpret_cast<KruxBaseParser*>(base)->ops->copy(
                reinterpret_cast<KruxBaseParser*>(base));
            if (!copy) return nullptr;
            Py_SETREF(self->defaultParser, copy);
        }
        if (t != self) {
            // The main parser is held in a Ref while its copy method runs.
            Ref<> mainParser = borrow(self->defaultParser);
            if (!isParser(mainParser.get())) {
                PyErr_SetString(PyExc_TypeError, "default parser is not a parser");
                return nullptr;
            }
            auto* p = reinterpret_cast<KruxBaseParser*>(mainParser.get());
            PyObject* copy = p->ops->copy(p);
            if (!copy) return nullptr;
            Py_SETREF(t->defaultParser, copy);
        }
    }
    return newRef(t->defaultParser);
}

// The thread's dictionary, made on first use. Never one another thread has used, nor one shared with it (a
// sub-dictionary reads its parent on every lookup): the main thread's parses write theirs with the GIL released.
// So dflt, the dictionary the caller's object has, is never adopted; the object is switched over to this one.
xmlDict* pdcGetThreadDict(KruxParserDictionaryContext* self, xmlDict*) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return nullptr;
    // The first dictionary made for a thread is kept for the life of its state; later calls return
    // it unchanged.
    if (t->nameDictionary) return t->nameDictionary;
    xmlDict* made = xmlDictCreate();
    if (!made) {
        raiseNoMemory();
        return nullptr;
    }
    // If the hold cannot be made, the dictionary is freed and nothing is stored, so the next call
    // tries again from scratch.
    DictHold* hold = dictHoldOf(made);
    if (!hold) {
        xmlDictFree(made);
        return nullptr;
    }
    // The state owns the one reference that xmlDictCreate returned; pdcDealloc releases it.
    t->nameDictionary = made;
    t->nameHold = hold;
    return made;
}

// The slot owns one dictionary reference. The old dictionary's reference is released and the
// thread dictionary gains one. For example, a context created with its own dictionary D has D
// freed, then gets T with T's count raised by one. If the slot already holds T, nothing changes,
// so no extra reference is taken.
int pdcInitThreadDictRef(KruxParserDictionaryContext* self, xmlDict** slot) noexcept {
    xmlDict* current = *slot;
    xmlDict* threadDict = self->ops->getThreadDict(self, current);
    if (!threadDict) return -1;
    if (current == threadDict) return 0;
    if (current) xmlDictFree(current);
    *slot = threadDict;
    xmlDictReference(threadDict);
    return 0;
}

int pdcInitParserDict(KruxParserDictionaryContext* self, xmlParserCtxt* ctxt) noexcept {
    if (self->ops->initThreadDictRef(self, &ctxt->dict) < 0) return -1;
    // Makes libxml2 keep element and attribute names as strings interned in ctxt->dict, which is
    // now the thread dictionary.
    ctxt->dictNames = 1;
    return 0;
}

int pdcInitDocDict(KruxParserDictionaryContext* self, xmlDoc* doc) noexcept {
    // A document with content keeps the dictionary its names live in (a push parse can end in another
    // thread than it started in): after a switch, freeing its nodes would free dictionary strings.
    if (doc->dict && doc->children) return 0;
    if (self->ops->initThreadDictRef(self, &doc->dict) < 0) return -1;
    // the new document's names go in with the GIL held: not while a push parse of this thread's, fed on
    // another thread, adds names to the same dictionary
    awaitDictIdle(doc->dict);
    return 0;
}

// Returns a new reference to the top of the stack (the last list element), or None when the stack
// is empty or the slot holds no list.
PyObject* pdcFindImplied(KruxParserDictionaryContext* self) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return nullptr;
    if (!PyList_Check(t->impliedContexts) || PyList_GET_SIZE(t->impliedContexts) == 0)
        return newRef(Py_None);
    return newRef(PyList_GET_ITEM(t->impliedContexts, PyList_GET_SIZE(t->impliedContexts) - 1));
}

// A slot that holds no list is replaced with an empty one before the append, so a push always has
// a stack to go onto.
int pdcPushImplied(KruxParserDictionaryContext* self, PyObject* context) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return -1;
    if (!PyList_Check(t->impliedContexts)) {
        PyObject* list = PyList_New(0);
        if (!list) return -1;
        Py_SETREF(t->impliedContexts, list);
    }
    return PyList_Append(t->impliedContexts, context);
}

// None is pushed as is. A parser contributes the context its getParserContext returns, and the Ref
// releases that reference once the list holds its own.
int pdcPushImpliedFromParser(KruxParserDictionaryContext* self, PyObject* parser) noexcept {
    if (parser == Py_None) return self->ops->pushImpliedContext(self, Py_None);
    if (!isParser(parser)) {
        PyErr_SetString(PyExc_TypeError, "expected a parser");
        return -1;
    }
    auto* p = reinterpret_cast<KruxBaseParser*>(parser);
    Ref<> context = steal(p->ops->getParserContext(p));
    if (!context) return -1;
    return self->ops->pushImpliedContext(self, context.get());
}

// Popping an empty stack raises IndexError with the same message list.pop uses.
int pdcPopImplied(KruxParserDictionaryContext* self) noexcept {
    KruxParserDictionaryContext* t = self->ops->findThreadParserContext(self);
    if (!t) return -1;
    if (!PyList_Check(t->impliedContexts) || PyList_GET_SIZE(t->impliedContexts) == 0) {
        PyErr_SetString(PyExc_IndexError, "pop from empty list");
        return -1;
    }
    // a stack of nested scopes keeps its memory: leaving a scope allocates nothing, so it cannot fail
    Ref<> popped = steal(compat::listPopLast(t->impliedContexts));
    return popped ? 0 : -1;
}

// Every field is set before the list is allocated, so if that allocation fails, the Py_DECREF that
// deallocates finds null dictionary and hold pointers and frees nothing of theirs.
PyObject* pdcNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (refuseTupleArguments("_ParserDictionaryContext", args, kwargs) < 0) return nullptr;
    auto* self = reinterpret_cast<KruxParserDictionaryContext*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &dictionaryContextOps;
    self->nameDictionary = nullptr;
    self->nameHold = nullptr;
    self->defaultParser = newRef(Py_None);
    self->impliedContexts = PyList_New(0);
    if (!self->impliedContexts) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Only the Python-object fields are visited; the dictionary and its hold are plain C resources.
int pdcTraverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<KruxParserDictionaryContext*>(op);
    Py_VISIT(self->defaultParser);
    Py_VISIT(self->impliedContexts);
    return 0;
}

// The dictionary survives a clear; only deallocation releases it.
int pdcClear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<KruxParserDictionaryContext*>(op);
    Py_CLEAR(self->defaultParser);
    Py_CLEAR(self->impliedContexts);
    return 0;
}

// Untracking comes first so the collector never sees a half-freed object. The hold is dropped
// before the dictionary reference it belongs to is released.
void pdcDealloc(PyObject* op) noexcept {
    PyObject_GC_UnTrack(op);
    auto* self = reinterpret_cast<KruxParserDictionaryContext*>(op);
    dictHoldDrop(std::exchange(self->nameHold, nullptr));
    if (self->nameDictionary) xmlDictFree(std::exchange(self->nameDictionary, nullptr));
    pdcClear(op);
    Py_TYPE(op)->tp_free(op);
}

// Entries are positional and must follow the field order of ParserDictionaryContextOps, where
// pushImpliedContextFromParser comes before pushImpliedContext.
const ParserDictionaryContextOps dictionaryContextOps = {
    pdcInitMain,      pdcFindThread,           pdcSetDefaultParser, pdcGetDefaultParser,
    pdcGetThreadDict, pdcInitThreadDictRef,    pdcInitParserDict,   pdcInitDocDict,
    pdcFindImplied,   pdcPushImpliedFromParser, pdcPushImplied,     pdcPopImplied,
};

// A collector-tracked type. Instances are made by calling the type with no arguments, as
// pdcFindThread and initParserDictionaryContext do.
PyTypeObject ParserDictionaryContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "krux.arbo._ParserDictionaryContext",
    .tp_basicsize = sizeof(KruxParserDictionaryContext),
    .tp_dealloc = pdcDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pdcTraverse,
    .tp_clear = pdcClear,
    .tp_new = pdcNew,
};

// Returns null with RuntimeError set before initialisation, and each service below then returns
// its own failure value.
KruxParserDictionaryContext* mainState() noexcept {
    if (!dictionaryState.globalParserContext) PyErr_SetString(PyExc_RuntimeError, "krux.arbo is not initialised");
    return reinterpret_cast<KruxParserDictionaryContext*>(dictionaryState.globalParserContext);
}

}  // namespace

// ---- services --------------------------------------------------------------------------------------

PyObject* getDefaultParser() noexcept {
    // Like every service below, this dispatches through the main state, whose operations then
    // select the calling thread's state.
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->getDefaultParser(m) : nullptr;
}

int setDefaultParser(PyObject* parser) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->setDefaultParser(m, parser) : -1;
}

// dflt is passed through only to match the table signature; the result is always the thread's own
// dictionary.
xmlDict* getThreadDict(xmlDict* dflt) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->getThreadDict(m, dflt) : nullptr;
}

// Returns 0 without touching a document that already has content and a dictionary.
int initDocDict(xmlDoc* doc) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->initDocDict(m, doc) : -1;
}

int initParserDict(xmlParserCtxt* ctxt) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->initParserDict(m, ctxt) : -1;
}

PyObject* findImpliedContext() noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->findImpliedContext(m) : nullptr;
}

// Fails with TypeError for anything that is neither None nor a parser.
int pushImpliedContextFromParser(PyObject* parser) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->pushImpliedContextFromParser(m, parser) : -1;
}

int pushImpliedContext(PyObject* context) noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->pushImpliedContext(m, context) : -1;
}

// Raises IndexError if the calling thread's stack is empty.
int popImpliedContext() noexcept {
    KruxParserDictionaryContext* m = mainState();
    return m ? m->ops->popImpliedContext(m) : -1;
}

// Readies the state type and attaches its operation table.
int readyParserStateType(PyObject* module) noexcept {
    return readyType(module, &ParserDictionaryContextType, &dictionaryContextOps, false);
}

// Creates the main state, keeps it globally, then registers it as the initialising thread's own
// state.
int initParserDictionaryContext(PyObject*) noexcept {
    if (keepGlobal(&dictionaryState.globalParserContext,
                   PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&ParserDictionaryContextType))) < 0)
        return -1;
    // keepGlobal succeeded above, so the main state is set and m is not null here.
    KruxParserDictionaryContext* m = mainState();
    return m->ops->initMainParserContext(m);
}

}  // namespace krux
