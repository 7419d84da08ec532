#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "orvex " << ORVEX_VERSION << std::endl;
            return 0;
        }
    }
    std::cout << "orvex " << ORVEX_VERSION << std::endl;
    return 0;
}
