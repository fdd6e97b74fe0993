/* Only the header, built by each compiler and language standard. */
#include <QvLensor.h>

int UsesTheHeader(void);
int UsesTheHeader(void) {
    OpenInterfaceBlock block;
    block.handle = 0;
    return QvLensorResultName(RES_OK) != 0 && QvLensorResultMeaning(0x7001u) != 0 && block.handle == 0 &&
           QVLENSOR_VERSION != 0;
}
