// Draws the program's icon files from the mark the views draw, so the
// installed icons are that mark at every size: kovra_icon_gen <folder> <name>.
#include <QCoreApplication>
#include <cstdio>

#include "program_icons.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kovra_icon_gen <folder> <name>\n");
        return 2;
    }
    if (!kovra::icons::writeProgramIcons(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "kovra_icon_gen: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
