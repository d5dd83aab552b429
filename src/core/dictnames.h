// Strings of a name dictionary that edits may use while another thread holds that dictionary.
//
// A string of a dictionary stays where it is, unchanged, for as long as the dictionary lives: libxml2 only appends
// to its string pools and frees them with the dictionary. So an edit that needs of a dictionary only strings it
// already has, and frees none (no lookup, no xmlDictOwns, no free that asks it), needs no hold of it
// (core/dicthold.h): it may go in under its document's edit guard while another thread (a parse) holds the
// dictionary and adds to it. A document keeps such strings of its dictionary, found by their text, in a cache of
// its own (KruxDocument::dictNames, freed with the document, which keeps its dictionary for its whole life: the
// strings outlive the cache). An edit of the document that holds the dictionary beside another thread's holding
// (it claimed the dictionary where a parse let it in) notes the strings it interned; an edit that finds the
// dictionary held by another thread looks its strings up there. Neither happens where no other thread holds the
// dictionary: the common path never touches the cache. The cache has a short lock of its own, under which nothing
// waits and no Python code runs (its users hold the GIL too, which already orders them).
#pragma once

#include <Python.h>
#include <libxml/xmlstring.h>
#include <libxml/dict.h>

#include <cstddef>

#include "core/dicthold.h"

namespace krux {

struct DictNameCache;

/// The cached string with the text name[0, length), or nullptr (GIL held; only where another thread holds the
/// cache's dictionary, see above).
const xmlChar* dictNameCached(const DictNameCache* cache, const xmlChar* name, size_t length) noexcept;
/// Whether name (a node's name, say) is one of the cache's strings: a string of its dictionary, which nothing may
/// free while the dictionary lives (GIL held; likewise).
bool dictNameKnown(const DictNameCache* cache, const xmlChar* name) noexcept;

void dictNameNoteSlow(void** cache, const xmlDict* dict, const xmlChar* interned) noexcept;
/// After an edit interned `interned` in dict (xmlDictLookup's answer) with the GIL held: where this thread holds dict
/// beside another thread's holding (a claim), *cache (a document's, made here on first need) keeps it for the
/// edits that come while that thread holds dict again. Nothing on the common path (noDictHeld).
inline void dictNameNote(void** cache, const xmlDict* dict, const xmlChar* interned) noexcept {
    if (!noDictHeld() && dict && interned) dictNameNoteSlow(cache, dict, interned);
}

/// Frees a cache (GIL held; nullptr: none).
void freeDictNameCache(void* cache) noexcept;

}  // namespace krux
