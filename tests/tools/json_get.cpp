// A helper of the tool's script tests: reads a JSON document (a file, or - for stdin) and
// prints what the test asks for.
//   json_get FILE POINTER     the value at the JSON pointer (strings bare, others as JSON)
//   json_get FILE --length POINTER
//   json_get FILE --map-data  for `qemu-img map --output=json`: bytes of data in the top layer
//   json_get FILE --rows POINTER KEY...  a line per element of the array at POINTER: its
//                             KEYs' values, space-separated (null as -)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr
            << "usage: json_get FILE POINTER | --length POINTER | --map-data | --rows POINTER "
               "KEY...\n";
        return 64;
    }
    std::stringstream text;
    if (std::string(argv[1]) == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(argv[1]);
        if (!in) {
            std::cerr << "json_get: cannot read " << argv[1] << "\n";
            return 2;
        }
        text << in.rdbuf();
    }
    try {
        nlohmann::json j = nlohmann::json::parse(text.str());
        std::string what = argv[2];
        if (what == "--map-data") {
            unsigned long long n = 0;
            for (const auto &e : j)
                if (e.at("depth").get<int>() == 0 && e.at("data").get<bool>())
                    n += e.at("length").get<unsigned long long>();
            std::cout << n << "\n";
            return 0;
        }
        if (what == "--rows") {
            if (argc < 5)
                return 64;
            for (const auto &e : j.at(nlohmann::json::json_pointer(argv[3]))) {
                for (int k = 4; k < argc; k++) {
                    const nlohmann::json &v = e.at(argv[k]);
                    std::cout << (k > 4 ? " " : "")
                              << (v.is_null()     ? std::string("-")
                                  : v.is_string() ? v.get<std::string>()
                                                  : v.dump());
                }
                std::cout << "\n";
            }
            return 0;
        }
        if (what == "--length") {
            if (argc < 4)
                return 64;
            std::cout << j.at(nlohmann::json::json_pointer(argv[3])).size() << "\n";
            return 0;
        }
        const nlohmann::json &v = j.at(nlohmann::json::json_pointer(what));
        std::cout << (v.is_string() ? v.get<std::string>() : v.dump()) << "\n";
    } catch (const std::exception &e) {
        std::cerr << "json_get: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
