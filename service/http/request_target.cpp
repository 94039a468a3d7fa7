/*
 * Brings request targets to origin form, keeping the authority of an absolute one apart.
 * partialRequestPath cuts the target out of an unfinished request line and sends it through
 * originForm and pathOf, so it follows the same rules as a whole one.
 */
#include "http/request_target.h"

#include "core/gbk.h"

namespace yuesheng::service::http {

std::optional<OriginForm> originForm(std::string_view target) {
    OriginForm form;
    std::optional<std::string_view> afterScheme;
    for (const std::string_view scheme : {"http://", "https://"})
        if (equalsAsciiFolded(target.substr(0, scheme.size()), scheme))
            afterScheme = target.substr(scheme.size());
    if (!afterScheme) {
        // The origin form, or one the routes will not match (the asterisk form): as sent.
        form.target = std::string(target);
        return form;
    }
    const std::string_view rest = *afterScheme;
    const std::size_t end = rest.find_first_of("/?#");
    form.authority = std::string(rest.substr(0, end));
    if (form.authority.empty() || form.authority.find('@') != std::string::npos)
        return std::nullopt;
    form.absolute = true;
    const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
    form.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
    return form;
}

std::string partialRequestPath(std::string_view bytes) {
    const std::size_t space = bytes.find(' ');
    if (space == std::string_view::npos)
        return {};
    std::string_view target = bytes.substr(space + 1);
    // When the line was cut inside the target no delimiter is found, and everything that came is
    // kept.
    target = target.substr(0, target.find_first_of(" \r\n"));
    const std::optional<OriginForm> form = originForm(target);
    return form ? std::string(pathOf(form->target)) : std::string();
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

} // namespace yuesheng::service::http
