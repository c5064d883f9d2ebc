// The CIB through Pacemaker's CIB client library.
#include "pcmk_cib.h"

#include <crm/cib.h>
#include <crm/common/ipc.h>
#include <crm/common/ipc_attrd_internal.h>
#include <crm/common/xml.h>
#include <crm/crm.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vela_pcmk {

namespace {

cib_t *connection = nullptr;

void disconnect() {
    if (connection == nullptr) return;
    connection->cmds->signoff(connection);
    cib_delete(connection);
    connection = nullptr;
}

bool connect() {
    if (connection != nullptr) return true;
    // The schemas: a file-backed CIB is validated in this process.
    static bool xml_ready = false;
    if (!xml_ready) {
        crm_xml_init();
        xml_ready = true;
    }
    connection = cib_new();
    if (connection == nullptr) return false;
    if (connection->cmds->signon(connection, "vela", cib_query) != pcmk_ok) {
        cib_delete(connection);
        connection = nullptr;
        return false;
    }
    return true;
}

// One query, with one new connection when the kept one has broken (the
// cluster was restarted since).
xmlNode *query(const char *section, int options, CibReach *reach) {
    *reach = CibReach::Absent;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect()) return nullptr;
        *reach = CibReach::Failed;
        xmlNode *output = nullptr;
        int rc = connection->cmds->query(connection, section, &output,
                                         options | cib_scope_local | cib_sync_call);
        if (rc == pcmk_ok && output != nullptr) {
            *reach = CibReach::Ok;
            return output;
        }
        if (output != nullptr) free_xml(output);
        disconnect();
    }
    return nullptr;
}

pcmk_ipc_api_t *attrd = nullptr;

// The attribute manager's option "set the value" (attrd_updater -U); the
// header that names it is not shipped.
constexpr uint32_t kAttrValue = 1u << 3;

struct Closer {
    ~Closer() {
        disconnect();
        if (attrd != nullptr) pcmk_free_ipc_api(attrd);
    }
} closer;

}  // namespace

bool set_node_attribute(const char *name, const char *value) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attrd == nullptr && pcmk_new_ipc_api(&attrd, pcmk_ipc_attrd) != pcmk_rc_ok) {
            attrd = nullptr;
            return false;
        }
        if (pcmk__attrd_api_update(attrd, nullptr, name, value, nullptr, nullptr, nullptr,
                                   kAttrValue) == pcmk_rc_ok)
            return true;
        pcmk_free_ipc_api(attrd);
        attrd = nullptr;
    }
    return false;
}

void cib_reconnect() {
    disconnect();
}

xmlNode *query_cib(CibReach *reach) {
    return query(nullptr, 0, reach);
}

void release_cib(xmlNode *cib) {
    if (cib != nullptr) free_xml(cib);
}

const char *cib_version(char *buf, unsigned size, CibReach *reach) {
    buf[0] = '\0';
    xmlNode *root = query("/cib", cib_xpath | cib_no_children, reach);
    if (root == nullptr) return buf;
    auto get = [&](const char *name) {
        xmlChar *v = xmlGetProp(root, reinterpret_cast<const xmlChar *>(name));
        std::string text = v != nullptr ? reinterpret_cast<const char *>(v) : "";
        if (v != nullptr) xmlFree(v);
        return text;
    };
    std::snprintf(buf, size, "%s.%s.%s", get("admin_epoch").c_str(), get("epoch").c_str(),
                  get("num_updates").c_str());
    free_xml(root);
    return buf;
}

}  // namespace vela_pcmk
