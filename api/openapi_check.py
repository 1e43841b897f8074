#!/usr/bin/env python3
"""Checks of api/openapi.json that need no program: strict JSON, every reference resolves, and
every example body is valid JSON of its media type that its schema accepts (the subset of schema
keywords the document uses; an unknown keyword fails the check rather than passing unseen)."""

import json
import unittest
from pathlib import Path

DOCUMENT = Path(__file__).resolve().parent / "openapi.json"
METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}
KNOWN_KEYWORDS = {"type", "properties", "required", "additionalProperties", "enum", "minimum",
                  "maximum", "nullable", "description", "example", "$ref"}


def strict_object(pairs):
    keys = [k for k, _ in pairs]
    dupes = sorted({k for k in keys if keys.count(k) > 1})
    if dupes:
        raise ValueError("duplicate keys: %s" % dupes)
    return dict(pairs)


def load(text):
    return json.loads(text, object_pairs_hook=strict_object)


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise KeyError("external reference " + ref)
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def problems(doc, schema, value, where):
    """Why value does not match schema, as a list of texts (empty: it matches)."""
    schema = resolve(doc, schema)
    unknown = set(schema) - KNOWN_KEYWORDS
    if unknown:
        return ["%s: schema keyword(s) this check does not know: %s" % (where, sorted(unknown))]
    if value is None:
        return [] if schema.get("nullable") or "type" not in schema else ["%s: null" % where]
    kinds = {"object": dict, "string": str, "boolean": bool, "array": list}
    t = schema.get("type")
    if t == "integer":
        if isinstance(value, bool) or not isinstance(value, int):
            return ["%s: %r is not an integer" % (where, value)]
    elif t is not None and not isinstance(value, kinds[t]):
        return ["%s: %r is not of type %s" % (where, value, t)]
    out = []
    if "enum" in schema and value not in schema["enum"]:
        out.append("%s: %r not among %r" % (where, value, schema["enum"]))
    if "minimum" in schema and value < schema["minimum"]:
        out.append("%s: %r below %r" % (where, value, schema["minimum"]))
    if "maximum" in schema and value > schema["maximum"]:
        out.append("%s: %r above %r" % (where, value, schema["maximum"]))
    if isinstance(value, dict):
        props = schema.get("properties", {})
        out += ["%s: no %r" % (where, k) for k in schema.get("required", []) if k not in value]
        for k, v in value.items():
            if k in props:
                out += problems(doc, props[k], v, where + "." + k)
            elif schema.get("additionalProperties") is False:
                out.append("%s: key %r not allowed" % (where, k))
    return out


def media_types(doc):
    """(where, media type, media object) for every request and response body of the document."""
    found = []

    def responses(where, rs):
        for status, r in rs.items():
            for mt, m in resolve(doc, r).get("content", {}).items():
                found.append(("%s %s" % (where, status), mt, m))

    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method not in METHODS:
                continue
            where = "%s %s" % (method.upper(), path)
            body = resolve(doc, op.get("requestBody", {}))
            for mt, m in body.get("content", {}).items():
                found.append((where + " request", mt, m))
            responses(where, op["responses"])
    responses("components", doc.get("components", {}).get("responses", {}))
    return found


def example_problems(doc, mt, media):
    """What is wrong with one media type's example: none, not text for plain text, or a JSON
    body that does not parse back or that its schema refuses."""
    if "example" not in media:
        return ["no example"]
    ex = media["example"]
    if mt.startswith("text/"):
        return [] if isinstance(ex, str) else ["a text body's example is no string"]
    if mt.split(";")[0].strip() != "application/json":
        return ["media type this check does not know"]
    body = json.dumps(ex)
    if load(body) != ex:
        return ["example does not survive as a JSON body"]
    return problems(doc, media.get("schema", {}), load(body), "example")


class Document(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = load(DOCUMENT.read_text(encoding="utf-8"))

    def test_every_body_has_a_valid_example(self):
        found = media_types(self.doc)
        self.assertTrue(found)
        for where, mt, media in found:
            with self.subTest(where=where, media_type=mt):
                self.assertEqual(example_problems(self.doc, mt, media), [])

    def test_every_reference_resolves(self):
        def walk(node, where):
            if isinstance(node, dict):
                if "$ref" in node:
                    with self.subTest(ref=node["$ref"], at=where):
                        resolve(self.doc, node)
                for k, v in node.items():
                    walk(v, where + "/" + k)
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, "%s/%d" % (where, i))
        walk(self.doc, "#")

    def test_security_names_a_bearer_scheme(self):
        schemes = self.doc["components"]["securitySchemes"]
        for requirement in self.doc["security"]:
            for name in requirement:
                self.assertEqual((schemes[name]["type"], schemes[name]["scheme"]), ("http", "bearer"))


class Checks(unittest.TestCase):
    """The checks above find what they are there to find."""

    DOC = {
        "components": {"schemas": {"N": {
            "type": "object", "required": ["ip"], "additionalProperties": False,
            "properties": {"ip": {"type": "string"},
                           "port": {"type": "integer", "minimum": 1, "maximum": 65535},
                           "s": {"type": "string", "enum": ["a"], "nullable": True}}}}}}
    REF = {"schema": {"$ref": "#/components/schemas/N"}}

    def test_examples(self):
        cases = [
            ("valid", "application/json", {"ip": "x", "port": 1, "s": None}, []),
            ("missing key", "application/json", {"port": 1}, ["example: no 'ip'"]),
            ("extra key", "application/json", {"ip": "x", "q": 1}, ["example: key 'q' not allowed"]),
            ("port too large", "application/json", {"ip": "x", "port": 70000},
             ["example.port: 70000 above 65535"]),
            ("boolean for integer", "application/json", {"ip": "x", "port": True},
             ["example.port: True is not an integer"]),
            ("outside enum", "application/json", {"ip": "x", "s": "b"},
             ["example.s: 'b' not among ['a']"]),
            ("not finite", "application/json", {"ip": "x", "port": float("nan")},
             ["example does not survive as a JSON body"]),
            ("text body", "text/plain", 3, ["a text body's example is no string"]),
        ]
        for name, mt, ex, want in cases:
            with self.subTest(name):
                self.assertEqual(example_problems(self.DOC, mt, dict(self.REF, example=ex)), want)
        self.assertEqual(example_problems(self.DOC, "application/json", dict(self.REF)),
                         ["no example"])

    def test_duplicate_keys_refused(self):
        with self.assertRaises(ValueError):
            load('{"a": 1, "a": 2}')


if __name__ == "__main__":
    unittest.main()
