#!/usr/bin/env python3
"""Small DER rewriter used only by make.sh at generation time.

It rebuilds certificates made by the openssl command into the variants that
openssl refuses to write (other string types, odd times, duplicate
extensions, broken lengths) and, where the result is still well-formed DER,
signs the new to-be-signed part again with the issuer key through the
openssl command, so that only the one property under test differs.
"""
import hashlib
import subprocess
import sys
import tempfile


class Node:
    def __init__(self, tag, content=b"", children=None):
        self.tag = tag
        self.content = content
        self.children = children

    @property
    def constructed(self):
        return self.children is not None


def parse_one(data, pos):
    tag = data[pos]
    pos += 1
    first = data[pos]
    pos += 1
    if first < 0x80:
        length = first
    else:
        n = first & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    content = data[pos:pos + length]
    if len(content) != length:
        raise ValueError("truncated input")
    node = Node(tag, content)
    if tag & 0x20:
        node.children = parse_all(content)
    return node, pos + length


def parse_all(data):
    out, pos = [], 0
    while pos < len(data):
        node, pos = parse_one(data, pos)
        out.append(node)
    return out


def parse(data):
    node, end = parse_one(data, 0)
    if end != len(data):
        raise ValueError("trailing octets")
    return node


def enc_len(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def widest_len(octets):
    """The largest length that fits the same number of length octets."""
    if octets == 1:
        return b"\x7f"
    return bytes([0x80 | (octets - 1)]) + b"\xff" * (octets - 1)


def encode(node):
    body = b"".join(encode(c) for c in node.children) if node.constructed else node.content
    return bytes([node.tag]) + enc_len(len(body)) + body


def tbs_fields(cert):
    """Return (tbs node, index of serialNumber) so callers find fields by position."""
    tbs = cert.children[0]
    return tbs, (1 if tbs.children[0].tag == 0xA0 else 0)


def extensions(cert):
    tbs, _ = tbs_fields(cert)
    for c in tbs.children:
        if c.tag == 0xA3:
            return c.children[0]
    raise ValueError("no extensions")


def find_ext(cert, oid_der):
    for ext in extensions(cert).children:
        if ext.children[0].content == oid_der:
            return ext
    raise ValueError("extension not found")


OID_SAN = bytes.fromhex("551d11")
OID_SHA1_RSA = bytes.fromhex("2a864886f70d010105")


def resign(cert, key, md):
    tbs = encode(cert.children[0])
    sig = subprocess.run(["openssl", "dgst", "-" + md, "-sign", key],
                         input=tbs, capture_output=True, check=True).stdout
    cert.children[2] = Node(0x03, b"\x00" + sig)
    return encode(cert)


def set_subject_cn_type(cert, new_tag):
    tbs, s = tbs_fields(cert)
    subject = tbs.children[s + 4]
    for rdn in subject.children:
        for atv in rdn.children:
            if atv.children[0].content == bytes.fromhex("550403"):
                atv.children[1].tag = new_tag
                return
    raise ValueError("no common name")


STRING_TYPES = {0x0C: "UTF8String", 0x13: "PrintableString", 0x14: "TeletexString",
                0x16: "IA5String", 0x1A: "VisibleString", 0x1C: "UniversalString",
                0x1E: "BMPString"}
SIG_DIGESTS = {"2a864886f70d010104": "md5", "2a864886f70d010105": "sha1",
               "2a864886f70d01010e": "sha224", "2a864886f70d01010b": "sha256",
               "2a864886f70d01010c": "sha384", "2a864886f70d01010d": "sha512",
               "2a8648ce3d040302": "sha256", "2a864886f70d01010a": "pss"}


def oid_text(der):
    arcs, value = [], 0
    for b in der:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def string_text(node):
    raw = node.content
    if node.tag == 0x1E:
        return raw.decode("utf-16-be")
    if node.tag == 0x1C:
        return raw.decode("utf-32-be")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def time_text(node):
    text = node.content.decode("ascii")
    if node.tag == 0x17 and len(text) == 13:
        return ("19" if int(text[:2]) >= 50 else "20") + text
    return text


def info(name, cert, raw, keys, with_extensions=True):
    tbs, s = tbs_fields(cert)
    out = []
    out.append(("serial.octets", tbs.children[s].content.hex()))
    # The issuer's values are those of the signer's subject lines.
    for label, node in (("subject", tbs.children[s + 4]),):
        for r, rdn in enumerate(node.children, 1):
            for k, atv in enumerate(rdn.children, 1):
                value = atv.children[1]
                out.append(("%s.%d.%d" % (label, r, k), "%s %s %s" % (
                    oid_text(atv.children[0].content),
                    STRING_TYPES.get(value.tag, "tag0x%02x" % value.tag), string_text(value))))
    for label, node in zip(("notBefore", "notAfter"), tbs.children[s + 3].children):
        out.append((label + ".der", "%s %s" % ("UTCTime" if node.tag == 0x17 else "GeneralizedTime",
                                                node.content.decode("ascii"))))
        out.append((label + ".gmt", time_text(node)))
    spki = tbs.children[s + 5]
    out.append(("spki.algorithm", oid_text(spki.children[0].children[0].content)))
    out.append(("spki.octets", str(len(encode(spki)))))
    if spki.children[0].children[0].content == bytes.fromhex("2a864886f70d010101"):
        rsa = parse(spki.children[1].content[1:])
        # Raw content octets (a leading 0x00 included): their count and SHA-256.
        out.append(("rsa.modulus.octets", str(len(rsa.children[0].content))))
        out.append(("rsa.modulus.sha256", hashlib.sha256(rsa.children[0].content).hexdigest()))
        out.append(("rsa.exponent", rsa.children[1].content.hex()))
    sig_oid = cert.children[1].children[0].content.hex()
    out.append(("signatureAlgorithm", oid_text(cert.children[1].children[0].content)))
    if tbs.children[s + 1].children[0].content != cert.children[1].children[0].content:
        out.append(("tbs.signature", oid_text(tbs.children[s + 1].children[0].content)))
    for c in tbs.children if with_extensions else []:
        if c.tag == 0xA3:
            for ext in c.children[0].children:
                crit = len(ext.children) == 3 and ext.children[1].content == b"\xff"
                out.append(("extension." + oid_text(ext.children[0].content),
                            "%s %s" % ("critical" if crit else "noncritical", ext.children[-1].content.hex())))
    # Which of the candidate keys verifies the signature over the original TBS octets.
    digest = SIG_DIGESTS.get(sig_oid)
    good = []
    tbs_der = raw_tbs(raw)
    sig = cert.children[2].content[1:]
    for label, pub in keys:
        if digest is None:
            break
        cmd = ["openssl", "dgst", "-" + ("sha256" if digest == "pss" else digest), "-verify", pub]
        if digest == "pss":
            cmd += ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:auto"]
        with tempfile.NamedTemporaryFile() as f:
            f.write(sig)
            f.flush()
            r = subprocess.run(cmd + ["-signature", f.name], input=tbs_der, capture_output=True)
        if r.returncode == 0:
            good.append(label)
    out.append(("signature_verifies_with", ",".join(good) if good else "none"))
    for field, value in out:
        print("%s|%s|%s" % (name, field, value))


def raw_tbs(raw):
    """The TBSCertificate's original octets, identifier to end of contents."""
    pos = 1
    pos += 1 + (raw[1] & 0x7F if raw[1] & 0x80 else 0)
    start = pos
    node, end = parse_one(raw, pos)
    return raw[start:end]


def main():
    if sys.argv[1] == "same_extensions":
        # Exit status 0 when both certificates hold byte-identical extensions.
        a, b = (parse(open(f, "rb").read()) for f in sys.argv[2:4])
        try:
            same = encode(extensions(a)) == encode(extensions(b))
        except ValueError:
            same = False
        sys.exit(0 if same else 1)
    if sys.argv[1] == "info":
        # info NAME FILE [LABEL=PUBKEY ...]
        raw = open(sys.argv[3], "rb").read()
        args = sys.argv[4:]
        with_extensions = "--no-extensions" not in args
        keys = [a.split("=", 1) for a in args if a != "--no-extensions"]
        info(sys.argv[2], parse(raw), raw, keys, with_extensions)
        return
    op, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
    key = sys.argv[4] if len(sys.argv) > 4 else None
    md = sys.argv[5] if len(sys.argv) > 5 else "sha256"
    raw = open(src, "rb").read()
    cert = parse(raw)
    tbs, s = tbs_fields(cert)
    out = None
    if op == "visible":
        # VisibleString (tag 26) holding the same octets as the PrintableString CN.
        set_subject_cn_type(cert, 0x1A)
    elif op == "two_san":
        # A second subjectAltName after the first, holding one other dNSName.
        exts = extensions(cert)
        second = Node(0x30, children=[Node(0x06, OID_SAN),
                                      Node(0x04, encode(Node(0x30, children=[Node(0x82, b"second.example")])))])
        exts.children.append(second)
    elif op == "tbs_sig_mismatch":
        # The inner signature field names sha1WithRSAEncryption; the outer one stays.
        tbs.children[s + 1].children[0].content = OID_SHA1_RSA
    elif op == "gentime_frac":
        tbs.children[s + 3].children[0] = Node(0x18, b"20250101000000.5Z")
    elif op == "utctime_offset":
        tbs.children[s + 3].children[0] = Node(0x17, b"250101000000+0100")
    elif op == "universal":
        # Every BMPString of the subject as a UniversalString (UTF-32BE), and
        # a serial of its own.
        tbs.children[s] = Node(0x02, b"\x27")
        for rdn in tbs.children[s + 4].children:
            for atv in rdn.children:
                value = atv.children[1]
                if value.tag == 0x1E:
                    atv.children[1] = Node(0x1C, value.content.decode("utf-16-be").encode("utf-32-be"))
    elif op == "empty_extensions":
        for i, c in enumerate(tbs.children):
            if c.tag == 0xA3:
                tbs.children[i] = Node(0xA3, children=[Node(0x30, children=[])])
    elif op == "empty_rdn":
        tbs.children[s + 4].children.insert(1, Node(0x31, children=[]))
    elif op == "empty_name":
        tbs.children[s + 4] = Node(0x30, children=[])
    elif op == "empty_extnvalue":
        find_ext(cert, OID_SAN).children[-1] = Node(0x04, b"")
    elif op == "empty_san":
        find_ext(cert, OID_SAN).children[-1] = Node(0x04, encode(Node(0x30, children=[])))
    elif op == "empty_serial":
        tbs.children[s] = Node(0x02, b"")
    elif op == "empty_spki_bits":
        tbs.children[s + 5].children[1] = Node(0x03, b"\x00")
    elif op == "empty_modulus":
        spki = tbs.children[s + 5]
        rsa = parse(spki.children[1].content[1:])
        rsa.children[0] = Node(0x02, b"")
        spki.children[1] = Node(0x03, b"\x00" + encode(rsa))
    elif op == "gn_tag9":
        # A GeneralName with context tag [9], beyond the nine alternatives.
        find_ext(cert, OID_SAN).children[-1] = Node(0x04, encode(Node(0x30, children=[
            Node(0x81, b"a@example.com"), Node(0x89, b"\x01\x02")])))
    elif op == "ext_overrun":
        # The SAN extnValue claims the largest length its length octets can hold,
        # far more than its Extension holds;
        # the enclosing lengths are left as they were.
        body = encode(cert)
        ext = find_ext(cert, OID_SAN)
        val = encode(ext.children[-1])
        at = body.index(val)
        hdr_len = len(val) - len(ext.children[-1].content)
        new_hdr = bytes([0x04]) + widest_len(hdr_len - 1)
        if len(new_hdr) != hdr_len:
            raise ValueError("length form changed")
        out = body[:at] + new_hdr + body[at + hdr_len:]
    elif op == "extensions_overrun":
        # The Extensions SEQUENCE inside [3] claims the largest length its length
        # octets can hold, running past the certificate's end.
        body = encode(cert)
        exts = extensions(cert)
        val = encode(exts)
        at = body.index(val)
        hdr_len = len(val) - sum(len(encode(c)) for c in exts.children)
        new_hdr = bytes([0x30]) + widest_len(hdr_len - 1)
        if len(new_hdr) != hdr_len:
            raise ValueError("length form changed")
        out = body[:at] + new_hdr + body[at + hdr_len:]
    elif op == "huge_length":
        # Outer SEQUENCE with a four-octet length of 0xFFFFFFFF.
        body = encode(cert)
        inner = body[1 + (1 + (body[1] & 0x7F) if body[1] & 0x80 else 1):]
        out = b"\x30\x84\xff\xff\xff\xff" + inner
    elif op == "truncate":
        out = raw[:int(sys.argv[4])]
        key = None
    else:
        raise SystemExit("unknown operation " + op)
    if out is None:
        out = resign(cert, key, md) if key else encode(cert)
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
