// placeholder
#include "vxsqlCast.h"
