/*
 * Reference timings of plain libxml2, for bench/run.py.
 *
 *   libxml_ref [--number K] [--ops OP,OP,...] [--schema PATH] FILE REPEAT N
 *   libxml_ref --version
 *
 * Operations (all by default):
 *   parse      xmlReadMemory() of FILE's bytes, then xmlFreeDoc()
 *   serialize  xmlDocDumpMemory() of FILE parsed once beforehand, then xmlFree()
 *   create     N elements under a root with xmlNewChild(), each with a text
 *              child and one attribute, then xmlFreeDoc()
 *   xpath-featured  xmlXPathEvalExpression() of //item[@featured='yes']/name on
 *              FILE parsed once beforehand (one XPath context for all calls),
 *              then xmlXPathFreeObject().  The XPath operations parse FILE with
 *              the options of krux's default XML parser, so that both sides
 *              evaluate the same tree (compact text nodes make string
 *              comparisons in predicates dearer).
 *   xpath-count     the same with count(//mail)
 *   xpath-items     the same with .//item, the root element as context node
 *   xpath-compiled  xmlXPathCompiledEval() of //item[@featured='yes']/name,
 *              compiled once beforehand
 *   detached-drop  N children with tails under an element, which is then
 *              unlinked and freed with xmlFreeNode(), then xmlFreeDoc()
 *   deep-chain N elements each the only child of the one before, then
 *              xmlFreeDoc()
 *   deep-iter  a walk in document order over such a chain, built once beforehand
 *   push       FILE's bytes handed to a push parser (xmlParseChunk) in chunks
 *              of 64 KiB, then xmlFreeDoc()
 *   walk       a walk in document order over FILE's tree, parsed once beforehand
 *   parse-threads  N threads, started once, each parsing FILE's bytes once
 *              per round (as parse does): the wall time of a round
 *   tree-memory  how much the resident size grows (its peak, in bytes) while
 *              FILE's bytes are parsed into a tree that is kept: measured once
 *   validate-xsd  xmlSchemaValidateDoc() of FILE parsed once beforehand (with the
 *              options of krux's default parser), against the XML Schema given
 *              with --schema (compiled once), with a new validation context per call
 *   validate-rng  the same with xmlRelaxNGValidateDoc() and a RELAX NG schema
 *   parse-valid  xmlReadMemory() of FILE's bytes validating against its DTD
 *              (XML_PARSE_DTDVALID, XML_PARSE_HUGE), each report handed to a
 *              structured error handler that drops it, then xmlFreeDoc()
 *
 * Each operation is run K times in a row (default 1) and that loop is
 * repeated REPEAT times; the best loop divided by K is reported, in seconds
 * per call, as one JSON object on stdout.  FILE is read only when an
 * operation needs it; N is the element count of create and its kin, and the
 * thread count of parse-threads.  With --instructions the loop runs once,
 * with callgrind's instrumentation on only around it (run under valgrind
 * --tool=callgrind --instr-atstart=no, which reports the count).
 */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <libxml/parser.h>
#include <libxml/relaxng.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <libxml/xmlversion.h>
#include <libxml/xpath.h>

static const int parse_options = XML_PARSE_NONET;
/* The validation operations validate the tree krux's default parser builds (CDATA merged into text,
 * compact text nodes), so that both sides walk the same tree. */
static const int validate_parse_options = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOCDATA |
                                          XML_PARSE_COMPACT | XML_PARSE_BIG_LINES;
/* krux.arbo.XMLParser()'s defaults */
static const int krux_parse_options = XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOCDATA |
                                      XML_PARSE_COMPACT | XML_PARSE_BIG_LINES;

static char *data;
static long data_len;
static xmlDocPtr parsed_doc;
static long create_n;
static const char *schema_file;
static xmlSchemaPtr xsd_schema;
static xmlRelaxNGPtr rng_schema;
static xmlDocPtr xpath_doc;
static xmlXPathContextPtr xpath_ctxt;
static xmlXPathCompExprPtr xpath_comp;

#define FEATURED "//item[@featured='yes']/name"

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void die(const char *message, const char *detail)
{
    fprintf(stderr, "libxml_ref: %s%s%s\n", message, detail ? ": " : "",
            detail ? detail : "");
    exit(1);
}

static void read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        die("cannot open", path);
    if (fseek(f, 0, SEEK_END) != 0 || (data_len = ftell(f)) < 0)
        die("cannot size", path);
    rewind(f);
    data = malloc(data_len ? (size_t)data_len : 1);
    if (!data)
        die("out of memory", NULL);
    if (fread(data, 1, (size_t)data_len, f) != (size_t)data_len)
        die("cannot read", path);
    fclose(f);
}

static xmlDocPtr parse_data_with(int options)
{
    xmlDocPtr doc = xmlReadMemory(data, (int)data_len, "bench.xml", NULL, options);
    if (!doc)
        die("parse failed", NULL);
    return doc;
}

static xmlDocPtr parse_data(void)
{
    return parse_data_with(parse_options);
}

static void op_parse(void)
{
    xmlFreeDoc(parse_data());
}

static void drop_report(void *data, xmlErrorPtr error)
{
    (void)data;
    (void)error;
}

static void op_parse_valid(void)
{
    xmlFreeDoc(parse_data_with(parse_options | XML_PARSE_DTDVALID | XML_PARSE_HUGE));
}

static void op_serialize(void)
{
    xmlChar *mem = NULL;
    int size = 0;
    xmlDocDumpMemory(parsed_doc, &mem, &size);
    if (!mem || size <= 0)
        die("serialization failed", NULL);
    xmlFree(mem);
}

static void op_create(void)
{
    char id[32];
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, NULL, BAD_CAST "root", NULL);
    xmlDocSetRootElement(doc, root);
    for (long i = 0; i < create_n; i++) {
        xmlNodePtr item = xmlNewChild(root, NULL, BAD_CAST "item", NULL);
        xmlNodeAddContent(item, BAD_CAST "some text");
        snprintf(id, sizeof id, "%ld", i);
        xmlNewProp(item, BAD_CAST "id", BAD_CAST id);
    }
    xmlFreeDoc(doc);
}

static void xpath_eval(const char *expression)
{
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression, xpath_ctxt);
    if (!result)
        die("xpath evaluation failed", expression);
    xmlXPathFreeObject(result);
}

static void op_xpath_featured(void)
{
    xpath_eval(FEATURED);
}

static void op_xpath_count(void)
{
    xpath_eval("count(//mail)");
}

static void op_xpath_items(void)
{
    xpath_eval(".//item");
}

static void op_xpath_compiled(void)
{
    xmlXPathObjectPtr result = xmlXPathCompiledEval(xpath_comp, xpath_ctxt);
    if (!result)
        die("xpath evaluation failed", FEATURED);
    xmlXPathFreeObject(result);
}

static void op_detached_drop(void)
{
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, NULL, BAD_CAST "root", NULL);
    xmlDocSetRootElement(doc, root);
    xmlNodePtr top = xmlNewChild(root, NULL, BAD_CAST "top", NULL);
    for (long i = 0; i < create_n; i++) {
        xmlNewChild(top, NULL, BAD_CAST "c", NULL);
        xmlAddChild(top, xmlNewDocText(doc, BAD_CAST "t"));
    }
    xmlUnlinkNode(top);
    xmlFreeNode(top);
    xmlFreeDoc(doc);
}

static xmlDocPtr new_chain(void)
{
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr node = xmlNewDocNode(doc, NULL, BAD_CAST "root", NULL);
    xmlDocSetRootElement(doc, node);
    for (long i = 0; i < create_n; i++)
        node = xmlNewChild(node, NULL, BAD_CAST "x", NULL);
    return doc;
}

static xmlDocPtr chain_doc;

static void op_deep_chain(void)
{
    xmlFreeDoc(new_chain());
}

static void op_deep_iter(void)
{
    long count = 0;
    for (xmlNodePtr n = xmlDocGetRootElement(chain_doc); n; n = xmlFirstElementChild(n))
        count++;
    if (count != create_n + 1)
        die("deep-iter: wrong count", NULL);
}

/* Visits every element, comment, PI and entity reference in document order, as iteration does. */
static volatile long walked;

static void op_walk(void)
{
    long count = 0;
    xmlNodePtr root = xmlDocGetRootElement(parsed_doc);
    xmlNodePtr node = root;
    /* loop invariant: node is inside the root's subtree, not visited yet */
    while (node) {
        if (node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE ||
            node->type == XML_PI_NODE || node->type == XML_ENTITY_REF_NODE)
            count++;
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node != root && !node->next)
            node = node->parent;
        node = node == root ? NULL : node->next;
    }
    walked = count;
}

static void op_push(void)
{
    const long chunk = 64 * 1024;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(NULL, NULL, NULL, 0, "bench.xml");
    if (!ctxt)
        die("out of memory", NULL);
    xmlCtxtUseOptions(ctxt, parse_options);
    for (long at = 0; at < data_len; at += chunk) {
        long n = data_len - at < chunk ? data_len - at : chunk;
        if (xmlParseChunk(ctxt, data + at, (int)n, 0) != 0)
            die("push parse failed", NULL);
    }
    if (xmlParseChunk(ctxt, NULL, 0, 1) != 0 || !ctxt->wellFormed)
        die("push parse failed", NULL);
    xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
}

/* parse-threads: worker threads started once (with an untimed first round), each parsing FILE's bytes
 * once per round between two barriers that the timed thread also waits at. */
static pthread_barrier_t round_start, round_done;
static long parse_thread_count;
static pthread_t parse_threads[64];

static void *parse_worker(void *unused)
{
    (void)unused;
    for (;;) {
        pthread_barrier_wait(&round_start);
        xmlDocPtr doc = xmlReadMemory(data, (int)data_len, "bench.xml", NULL, parse_options);
        if (!doc)
            die("parse failed", NULL);
        xmlFreeDoc(doc);
        pthread_barrier_wait(&round_done);
    }
    return NULL;
}

static void op_parse_threads(void)
{
    pthread_barrier_wait(&round_start);
    pthread_barrier_wait(&round_done);
}

static void start_parse_threads(long n)
{
    parse_thread_count = n < 1 ? 1 : n > 64 ? 64 : n;
    if (pthread_barrier_init(&round_start, NULL, (unsigned)parse_thread_count + 1) != 0 ||
        pthread_barrier_init(&round_done, NULL, (unsigned)parse_thread_count + 1) != 0)
        die("cannot make barriers", NULL);
    for (long i = 0; i < parse_thread_count; i++)
        if (pthread_create(&parse_threads[i], NULL, parse_worker, NULL) != 0)
            die("cannot start a thread", NULL);
    op_parse_threads(); /* each thread's first parse, untimed */
}

/* Resident size now (VmRSS) or its peak (VmHWM), in KiB; 0 where unknown. */
static long status_kib(const char *field)
{
    char line[256];
    long kib = 0;
    size_t len = strlen(field);
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, len) == 0) {
            kib = atol(line + len);
            break;
        }
    fclose(f);
    return kib;
}

static double measured_bytes;

static void op_tree_memory(void)
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f); /* restarts the peak (VmHWM) at the current size */
        fclose(f);
    }
    long before = status_kib("VmRSS:");
    xmlDocPtr doc = parse_data();
    measured_bytes = (double)(status_kib("VmHWM:") - before) * 1024.0;
    xmlFreeDoc(doc);
}

static int wanted(const char *ops, const char *name);

static void op_validate_xsd(void)
{
    xmlSchemaValidCtxtPtr ctxt = xmlSchemaNewValidCtxt(xsd_schema);
    if (!ctxt || xmlSchemaValidateDoc(ctxt, parsed_doc) != 0)
        die("XML Schema validation failed", NULL);
    xmlSchemaFreeValidCtxt(ctxt);
}

static void op_validate_rng(void)
{
    xmlRelaxNGValidCtxtPtr ctxt = xmlRelaxNGNewValidCtxt(rng_schema);
    if (!ctxt || xmlRelaxNGValidateDoc(ctxt, parsed_doc) != 0)
        die("RELAX NG validation failed", NULL);
    xmlRelaxNGFreeValidCtxt(ctxt);
}

static void load_schemas(const char *ops)
{
    if (wanted(ops, "validate-xsd")) {
        xmlSchemaParserCtxtPtr p = xmlSchemaNewParserCtxt(schema_file);
        xsd_schema = p ? xmlSchemaParse(p) : NULL;
        if (p)
            xmlSchemaFreeParserCtxt(p);
        if (!xsd_schema)
            die("cannot compile XML Schema", schema_file);
    }
    if (wanted(ops, "validate-rng")) {
        xmlRelaxNGParserCtxtPtr p = xmlRelaxNGNewParserCtxt(schema_file);
        rng_schema = p ? xmlRelaxNGParse(p) : NULL;
        if (p)
            xmlRelaxNGFreeParserCtxt(p);
        if (!rng_schema)
            die("cannot compile RELAX NG schema", schema_file);
    }
}

struct operation {
    const char *name;
    void (*run)(void);
    int needs_file;  /* 1: reads FILE; 2: also needs it parsed beforehand */
    int measures_memory; /* reports measured_bytes of one run instead of a time */
};

static const struct operation operations[] = {
    {"parse", op_parse, 1, 0},
    {"serialize", op_serialize, 1, 0},
    {"create", op_create, 0, 0},
    {"xpath-featured", op_xpath_featured, 2, 0},
    {"xpath-count", op_xpath_count, 2, 0},
    {"xpath-items", op_xpath_items, 2, 0},
    {"xpath-compiled", op_xpath_compiled, 2, 0},
    {"detached-drop", op_detached_drop, 0, 0},
    {"deep-chain", op_deep_chain, 0, 0},
    {"deep-iter", op_deep_iter, 0, 0},
    {"walk", op_walk, 1, 0},
    {"push", op_push, 1, 0},
    {"validate-xsd", op_validate_xsd, 1, 0},
    {"validate-rng", op_validate_rng, 1, 0},
    {"parse-threads", op_parse_threads, 1, 0},
    {"parse-valid", op_parse_valid, 1, 0},
    {"tree-memory", op_tree_memory, 1, 1},
};
#define N_OPERATIONS (sizeof operations / sizeof operations[0])

/* --instructions: one loop, with callgrind's instrumentation on only around it. */
static int count_instructions;

static double best_of(void (*run)(void), int repeat, long number)
{
    if (count_instructions) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (long k = 0; k < number; k++)
            run();
        CALLGRIND_STOP_INSTRUMENTATION;
        return 0.0;
    }
    double best = -1.0;
    for (int r = 0; r < repeat; r++) {
        double t0 = now();
        for (long k = 0; k < number; k++)
            run();
        double dt = (now() - t0) / (double)number;
        if (best < 0 || dt < best)
            best = dt;
    }
    return best;
}

static int wanted(const char *ops, const char *name)
{
    if (!ops)
        return 1;
    size_t len = strlen(name);
    for (const char *p = ops; *p;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == len && strncmp(p, name, n) == 0)
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

static void usage(void)
{
    fprintf(stderr,
            "usage: libxml_ref [--instructions] [--number K] [--ops OP,...] [--schema PATH] FILE REPEAT N\n"
            "       libxml_ref --version\n");
    exit(2);
}

int main(int argc, char **argv)
{
    const char *ops = NULL;
    long number = 1;
    int i = 1;

    LIBXML_TEST_VERSION
    xmlInitParser(); /* before any thread parses */

    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("{\"compiled\": \"%s\", \"runtime\": \"%s\"}\n",
                   LIBXML_DOTTED_VERSION, xmlParserVersion);
            return 0;
        } else if (strcmp(argv[i], "--instructions") == 0) {
            count_instructions = 1;
        } else if (strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
            number = atol(argv[++i]);
        } else if (strcmp(argv[i], "--ops") == 0 && i + 1 < argc) {
            ops = argv[++i];
        } else if (strcmp(argv[i], "--schema") == 0 && i + 1 < argc) {
            schema_file = argv[++i];
        } else {
            usage();
        }
    }
    if (argc - i != 3)
        usage();
    const char *path = argv[i];
    int repeat = atoi(argv[i + 1]);
    create_n = atol(argv[i + 2]);
    if (repeat < 1 || number < 1 || create_n < 0)
        usage();

    int needs_file = 0;
    for (size_t k = 0; k < N_OPERATIONS; k++)
        if (wanted(ops, operations[k].name))
            needs_file |= operations[k].needs_file;
    int needs_xpath = 0;
    for (size_t k = 0; k < N_OPERATIONS; k++)
        if (wanted(ops, operations[k].name) && operations[k].needs_file == 2)
            needs_xpath = 1;
    if (needs_file)
        read_file(path);
    if (wanted(ops, "serialize") || wanted(ops, "walk"))
        parsed_doc = parse_data();
    else if (wanted(ops, "validate-xsd") || wanted(ops, "validate-rng"))
        parsed_doc = parse_data_with(validate_parse_options);
    if (wanted(ops, "validate-xsd") || wanted(ops, "validate-rng")) {
        if (!schema_file || !ops)
            usage();
        load_schemas(ops);
    }
    if (needs_xpath) {
        xpath_doc = parse_data_with(krux_parse_options);
        xpath_ctxt = xmlXPathNewContext(xpath_doc);
        xpath_comp = xpath_ctxt ? xmlXPathCtxtCompile(xpath_ctxt, BAD_CAST FEATURED) : NULL;
        if (!xpath_ctxt || !xpath_comp)
            die("xpath set-up failed", NULL);
        xpath_ctxt->node = xmlDocGetRootElement(xpath_doc);
    }
    if (wanted(ops, "deep-iter"))
        chain_doc = new_chain();
    if (wanted(ops, "parse-valid"))
        xmlSetStructuredErrorFunc(NULL, drop_report);
    if (wanted(ops, "parse-threads"))
        start_parse_threads(create_n);

    printf("{\"libxml2\": \"%s\", \"repeat\": %d, \"number\": %ld",
           LIBXML_DOTTED_VERSION, repeat, number);
    for (size_t k = 0; k < N_OPERATIONS; k++) {
        if (!wanted(ops, operations[k].name))
            continue;
        double t;
        if (operations[k].measures_memory) {
            operations[k].run();
            t = measured_bytes;
        } else {
            t = best_of(operations[k].run, repeat, number);
        }
        printf(", \"%s\": %.9g", operations[k].name, t);
        fflush(stdout);
    }
    printf("}\n");

    if (xpath_comp)
        xmlXPathFreeCompExpr(xpath_comp);
    if (xpath_ctxt)
        xmlXPathFreeContext(xpath_ctxt);
    if (xpath_doc)
        xmlFreeDoc(xpath_doc);
    if (parsed_doc)
        xmlFreeDoc(parsed_doc);
    if (xsd_schema)
        xmlSchemaFree(xsd_schema);
    if (rng_schema)
        xmlRelaxNGFree(rng_schema);
    if (chain_doc)
        xmlFreeDoc(chain_doc);
    free(data);
    xmlCleanupParser();
    return 0;
}
