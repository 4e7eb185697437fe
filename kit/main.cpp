// Process entry of the runtime.
#include <tcl.h>

#include "kit/app_init.h"

int main(int argc, char **argv) {
    NoteClosedStdDescriptors();
    Tcl_Main(argc, argv, KitAppInit);
    return 0;
}
