// The one place that tests libxml2 version macros: what newer libxml2 releases have and 2.9.14 lacks.
#pragma once

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <libxml/xmlversion.h>

// Option bits unknown to older releases; kept in our option words exactly as the newer ones define them.
#ifndef XML_PARSE_SKIP_IDS
#define KRUX_XML_PARSE_SKIP_IDS 0x8000000
#else
#define KRUX_XML_PARSE_SKIP_IDS XML_PARSE_SKIP_IDS
#endif
#ifndef XML_PARSE_UNZIP
#define KRUX_XML_PARSE_UNZIP 0x1000000
#else
#define KRUX_XML_PARSE_UNZIP XML_PARSE_UNZIP
#endif

namespace krux::compat {

// Bits that the installed libxml2 does not understand; strip them before calling xmlCtxtUseOptions.
constexpr int kUnknownParseOptions =
#if LIBXML_VERSION < 21300
    KRUX_XML_PARSE_SKIP_IDS | KRUX_XML_PARSE_UNZIP;
#else
    0;
#endif

// The structured error callback's error parameter: const only from 2.12 on.
#if LIBXML_VERSION >= 21200
using ErrorPtr = const xmlError*;
#else
using ErrorPtr = xmlError*;
#endif

// True after xmlStopParser or our own stop; a non-recovering fatal error alone also sets disableSAX on 2.9.
inline bool ctxtIsStopped(xmlParserCtxt* ctxt) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlCtxtIsStopped(ctxt);
#else
    return ctxt->instate == XML_PARSER_EOF && ctxt->disableSAX != 0;
#endif
}

#if LIBXML_VERSION < 21300
// Before 2.13 the external subset is loaded whenever the loadsubset word is not 0, also when its only bit
// is the one that skips ID registration: that bit alone must not make the parser read the DTD.
inline void externalSubsetUnlessOnlySkippingIds(void* ctx, const xmlChar* name, const xmlChar* externalId,
                                                const xmlChar* systemId) noexcept {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (!ctxt->validate && (ctxt->loadsubset & ~XML_SKIP_IDS) == 0) return;
    xmlSAX2ExternalSubset(ctx, name, externalId, systemId);
}
#endif

// Stops the registration of ID attributes for the rest of the parse.
inline void skipIds(xmlParserCtxt* ctxt) noexcept {
    ctxt->loadsubset |= XML_SKIP_IDS;
#if LIBXML_VERSION < 21300
    if (ctxt->sax && ctxt->sax->externalSubset == xmlSAX2ExternalSubset)
        ctxt->sax->externalSubset = externalSubsetUnlessOnlySkippingIds;
#endif
}

// Applies the option word; the bits that older releases lack take effect here by other means.
inline int ctxtUseOptions(xmlParserCtxt* ctxt, int options) noexcept {
    int rc = xmlCtxtUseOptions(ctxt, options & ~kUnknownParseOptions);
#if LIBXML_VERSION < 21300
    if (options & KRUX_XML_PARSE_SKIP_IDS) skipIds(ctxt);
#endif
    return rc;
}

inline xmlXPathObject* xpathValuePop(xmlXPathParserContext* ctxt) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlXPathValuePop(ctxt);
#else
    return valuePop(ctxt);
#endif
}

// Pushes value onto the XPath value stack, which owns it from then on, also when the push fails
// (2.14 frees it itself then; 2.9's valuePush leaves it to the caller).
inline int xpathValuePush(xmlXPathParserContext* ctxt, xmlXPathObject* value) noexcept {
#if LIBXML_VERSION >= 21400
    return xmlXPathValuePush(ctxt, value);
#else
    int rc = valuePush(ctxt, value);
    if (rc < 0) xmlXPathFreeObject(value);
    return rc;
#endif
}

// XPath recursion limit. libxml2 (2.9.11 on) stops compiling and evaluating with XPATH_RECURSION_LIMIT_EXCEEDED
// (code kXPathRecursionLimitCode) once the context's depth counter reaches XPATH_MAX_RECURSION_DEPTH, 5000,
// a constant private to xpath.c: compiling adds 10 per nested expression, evaluating 1 per nested operation,
// and both start from the value the caller leaves in ctxt->depth (compiling restores it afterwards). Starting
// the counter higher lowers the limit to `units` more levels. The frames behind one unit are measured on
// 2.9.14; other releases keep the scheme but may need other margins (see xpath.cpp).
constexpr int kXPathMaxRecursionDepth = 5000;
constexpr int kXPathRecursionLimitCode =
    static_cast<int>(XML_XPATH_EXPRESSION_OK) + static_cast<int>(XPATH_RECURSION_LIMIT_EXCEEDED);
static_assert(kXPathRecursionLimitCode == 1226);

inline void limitXPathRecursion(xmlXPathContext* ctxt, size_t units) noexcept {
    ctxt->depth = units >= static_cast<size_t>(kXPathMaxRecursionDepth)
                      ? 0
                      : kXPathMaxRecursionDepth - static_cast<int>(units);
}

// A parser input over memory that the caller keeps alive; nullptr on failure.
inline xmlParserInput* newInputFromMemory(xmlParserCtxt* ctxt, const char* buffer, int size,
                                          xmlCharEncoding enc) noexcept {
    xmlParserInputBuffer* buf = xmlParserInputBufferCreateStatic(buffer, size, enc);
    if (!buf) return nullptr;
    xmlParserInput* input = xmlNewIOInputStream(ctxt, buf, enc);
    if (!input) xmlFreeParserInputBuffer(buf);
    return input;
}

// HTML parser contexts do not intern names: free an old name only when the dictionary does not own it.
inline void freeName(xmlDict* dict, const xmlChar* name) noexcept {
    if (name && (!dict || !xmlDictOwns(dict, name))) xmlFree(const_cast<xmlChar*>(name));
}

}  // namespace krux::compat
