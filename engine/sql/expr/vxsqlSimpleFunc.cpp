// placeholder
#include "vxsqlSimpleFunc.h"
