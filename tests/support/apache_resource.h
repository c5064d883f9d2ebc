// The admin command that creates an Apache web server resource, for the
// tests and the benchmarks (header only, so that a benchmark needs nothing
// else of the test support).
#ifndef VELA_TEST_APACHE_RESOURCE_H
#define VELA_TEST_APACHE_RESOURCE_H

#include <string>
#include <vector>

namespace vela_test {

// The words of `resource create` that make resource in group the web server
// resource of the Apache instance under apache_dir (its bin/ and conf/),
// listening on port_list (the property's text) and using the network
// resources lh (none when empty); each of props follows as one more
// property.
inline std::vector<std::string> apache_resource_create(
    const std::string &resource, const std::string &group, const std::string &port_list,
    const std::string &lh, const std::string &apache_dir, const std::vector<std::string> &props) {
    std::vector<std::string> words{"resource",    "create", resource, "-t",
                                   "KOVA.apache", "-g",     group};
    auto add = [&words](const std::string &property) {
        words.push_back("-p");
        words.push_back(property);
    };
    add("Port_list=" + port_list);
    if (!lh.empty()) add("Network_resources_used=" + lh);
    add("Bin_dir=" + apache_dir + "/bin");
    add("Confdir_list=" + apache_dir + "/conf");
    for (const std::string &p : props) add(p);
    return words;
}

}  // namespace vela_test

#endif
