// krux._trovil: the path engine behind the element find family.
#include <Python.h>

namespace krux::trovil {
namespace {

PyModuleDef_Slot trovilSlots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef trovilDef = {
    PyModuleDef_HEAD_INIT,
    "_trovil",
    "Path expressions for the find family of krux.arbo elements.",
    0,
    nullptr,
    trovilSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace krux::trovil

extern "C" PyMODINIT_FUNC PyInit__trovil(void) { return PyModuleDef_Init(&krux::trovil::trovilDef); }
