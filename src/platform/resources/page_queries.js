// Reads of the browser control's page. Run in an isolated script world, so the
// page's own scripts can neither see nor change this code. The control calls
// (this function)(name, args) and gets a plain object back:
// {ok: true, ...} or {ok: false, error: message}.
(function (name, args) {
    'use strict';

    // ASCII letters only: the program folds case on bytes, never by Unicode rules.
    function fold(s) {
        return s.replace(/[A-Z]/g, function (c) { return String.fromCharCode(c.charCodeAt(0) + 32); });
    }
    function ascii(s) { return !/[^\x00-\x7f]/.test(s); }

    // Members read by name; a member that is missing or has no text form is no value.
    function text(v) {
        if (v === undefined || v === null)
            return null;
        var kind = typeof v;
        return kind === 'string' || kind === 'number' || kind === 'boolean' || kind === 'bigint'
            ? String(v) : null;
    }

    // The GBK byte-wise fold of the caller is coarser than fold() on UTF-16, and
    // only text with non-ASCII characters can fold differently there. So a value
    // that already matches here is sure, a pure ASCII one that does not is out, and
    // the rest go back to the caller, which decides in document order.
    var queries = {
        hasElement: function (tag, member, want) {
            var all = document.all, n = all.length, found = [];
            var wantTag = fold(tag), wantValue = fold(want);
            var tagAscii = ascii(tag), valueAscii = ascii(want);
            for (var i = 0; i < n; ++i) {
                var el = all.item(i), t = String(el.tagName);
                // The fold keeps lengths: an ASCII tag of another length never matches.
                if (tagAscii && t.length !== wantTag.length)
                    continue;
                var tagSure = fold(t) === wantTag;
                if (!tagSure && (tagAscii || ascii(t)))
                    continue;
                if (member === null)
                    continue;
                var v;
                try {
                    v = text(el[member]);
                } catch (e) {
                    continue;
                }
                if (v === null)
                    continue;
                var sure = fold(v) === wantValue;
                if (!sure && (valueAscii || ascii(v)))
                    continue;
                found.push(tagSure ? [v] : [v, t]);
                if (tagSure && sure)
                    break;
            }
            return {ok: true, found: found};
        },

        hasImage: function (want) {
            var images = document.images, n = images.length, found = [];
            var wantFolded = fold(want);
            for (var i = 0; i < n; ++i) {
                var image = images.item(i), src = image.src;
                if (typeof src !== 'string')
                    throw new Error('image ' + i + ' has no source address');
                // src="" reads as the document's address: the image has no source.
                if (image.getAttribute('src') === '')
                    src = '';
                if (want === '')
                    continue;
                var sure = fold(src).indexOf(wantFolded) >= 0;
                if (!sure && ascii(src))
                    continue;
                found.push(src);
                if (sure)
                    break;
            }
            return {ok: true, found: found};
        },

        getLinks: function () {
            var links = document.links, n = links.length, lines = new Array(n);
            for (var i = 0; i < n; ++i) {
                var a = links.item(i), inner = a.innerText, href = a.href;
                if (typeof inner !== 'string' || typeof href !== 'string')
                    throw new Error('link ' + i + ' has no text');
                lines[i] = inner + '\t' + href;
            }
            return {ok: true, lines: lines};
        },

        // Marks the document the control is leaving: a document without the mark
        // was created after it.
        mark: function () {
            window.__yueshengLeft = true;
            return {ok: true};
        },

        probe: function () {
            var el = document.documentElement;
            return {
                ok: true,
                fresh: window.__yueshengLeft !== true,
                complete: document.readyState === 'complete',
                empty: !el || (document.getElementsByTagName('*').length <= 3 &&
                               el.textContent.trim() === '')
            };
        }
    };

    function failure(e) {
        var message;
        try {
            message = String(e);
        } catch (e2) {
            message = 'the page could not be read';
        }
        return {ok: false, error: message};
    }
    function answer(query, queryArgs) {
        try {
            return query.apply(null, queryArgs);
        } catch (e) {
            return failure(e);
        }
    }

    // The three reads of a poll tick, from one document at one moment (nothing else
    // runs in the page meanwhile), each answered as if asked alone; parsed tells
    // whether the document has been read to its end.
    queries.tick = function (imageText, tag, member, want) {
        return {
            ok: true,
            image: answer(queries.hasImage, [imageText]),
            element: answer(queries.hasElement, [tag, member, want]),
            links: answer(queries.getLinks, []),
            parsed: document.readyState !== 'loading'
        };
    };

    return answer(queries[name], args);
})
