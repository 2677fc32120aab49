// placeholder
#include "vxsqlBuiltinFuncs.h"
