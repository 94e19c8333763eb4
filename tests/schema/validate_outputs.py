#!/usr/bin/env python3
"""Holds halvo-cua's standard output, and the tool results of halvo-cua-mcp,
to the published JSON Schemas.

The end-to-end tests leave every output of the program they ran in a corpus
folder (tests/support/output_corpus.hpp). This script validates each of them
against the schema of its command and form, checks what the schemas cannot
(one document, or NDJSON lines closed by exactly one "result" line; exit status
0 exactly when "ok" is true), and fails when the corpus is empty or lacks one
of the five commands. Each halvo-cua-mcp tool result there (a ".mcp" record)
must carry its record as structuredContent matching the schema of its tool,
the same JSON as its one text block, and isError exactly when ok is false.

    validate_outputs.py --schemas docs/schema --corpus DIR
    validate_outputs.py --schemas docs/schema --self-test

--self-test shows that the check can fail: wrong records (a field of the wrong
kind, an unknown key, an empty field that should have been left out, a broken
stream...) must each be rejected, for the expected reason, while the correct
records they were made from pass.
"""

import argparse
import json
import os
import sys
import tempfile

import jsonschema

COMMANDS = ("status", "devices", "run", "watch", "stop")
# The schema of each MCP tool's record: that of the command it runs.
MCP_TOOLS = {
    "run_task": "run-result.schema.json#/$defs/run",
    "watch_task": "run-result.schema.json#/$defs/watch",
    "stop_task": "run-result.schema.json#/$defs/stop",
    "get_status": "status.schema.json",
    "list_devices": "devices.schema.json",
}
BASE = "https://halvo.invalid/halvo-cua/schema/"


class Schemas:
    """The published schemas, with the $refs between them resolved locally."""

    def __init__(self, folder):
        self.by_id = {}
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".schema.json"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schema = json.load(f)
            jsonschema.Draft202012Validator.check_schema(schema)
            if schema.get("$id") != BASE + name:
                raise SystemExit(f"{name}: $id is {schema.get('$id')!r}, expected {BASE + name!r}")
            self.by_id[schema["$id"]] = schema
        if not self.by_id:
            raise SystemExit(f"no *.schema.json in {folder}")
        self._validators = {}
        try:  # jsonschema 4.18 and later resolve references through a registry
            from referencing import Registry, Resource

            registry = Registry().with_resources(
                (uri, Resource.from_contents(s)) for uri, s in self.by_id.items()
            )
            self._make = lambda schema: jsonschema.Draft202012Validator(schema, registry=registry)
        except ImportError:  # older releases (Debian 12 has 4.10) through a RefResolver
            store = dict(self.by_id)
            self._make = lambda schema: jsonschema.Draft202012Validator(
                schema, resolver=jsonschema.RefResolver.from_schema(schema, store=store)
            )

    def errors(self, ref, instance):
        """Every way `instance` fails the schema at `ref` (file name, optionally #pointer)."""
        if ref not in self._validators:
            uri = BASE + ref
            if uri.split("#")[0] not in self.by_id:
                raise SystemExit(f"no schema {ref}")
            self._validators[ref] = self._make(
                {"$schema": "https://json-schema.org/draft/2020-12/schema", "$ref": uri}
            )
        return sorted(self._validators[ref].iter_errors(instance), key=lambda e: list(e.absolute_path))


def describe(errors):
    lines = []
    for e in errors:
        where = "/".join(str(p) for p in e.absolute_path) or "(top)"
        lines.append(f"{where}: {e.message}")
        for sub in sorted(e.context or [], key=lambda s: list(s.absolute_path))[:4]:
            lines.append(f"    {'/'.join(str(p) for p in sub.absolute_path) or '(top)'}: {sub.message}")
    return lines


def load_json(text):
    """Strict JSON: no duplicate keys, no NaN or Infinity."""

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        dup = {k for k in keys if keys.count(k) > 1}
        if dup:
            raise ValueError(f"duplicate keys {sorted(dup)}")
        return dict(pairs)

    def no_constant(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)


def read_record(path):
    """(arguments, exit status, stdout bytes) of one record (layout: output_corpus.cpp)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def line():
        nonlocal pos
        end = data.index(b"\n", pos)
        value = int(data[pos:end])
        pos = end + 1
        return value

    exit_code = line()
    args = []
    for _ in range(line()):
        n = line()
        args.append(data[pos : pos + n])
        pos += n
    return args, exit_code, data[pos:]


def check_output(schemas, args, exit_code, out):
    """The problems of one run's output; empty when it keeps the contract."""
    command = args[0].decode("utf-8", "replace") if args else None
    if command not in COMMANDS:
        command = None  # the usage or unknown-command object
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"stdout is not UTF-8: {e}"]
    if not text:
        return ["stdout is empty"]
    if not text.endswith("\n"):
        return ["stdout does not end with a newline"]
    problems = []
    if text.startswith("{\n"):  # one indented document
        ref = {
            None: "command-error.schema.json",
            "status": "status.schema.json",
            "devices": "devices.schema.json",
        }.get(command, f"run-result.schema.json#/$defs/{command}")
        try:
            doc = load_json(text)
        except ValueError as e:
            return [f"stdout is not one JSON document: {e}"]
        problems += describe(schemas.errors(ref, doc))
        ok = doc.get("ok") if isinstance(doc, dict) else None
    else:  # NDJSON lines, closed by the one "result" line
        if command not in ("run", "watch", "stop"):
            return [f"stdout of {command or 'a command-line error'} is not one indented document"]
        lines = text[:-1].split("\n")
        ok = None
        for i, line in enumerate(lines, 1):
            try:
                event = load_json(line)
            except ValueError as e:
                problems.append(f"line {i} is not one JSON value: {e}")
                continue
            problems += [f"line {i}: {p}" for p in describe(schemas.errors(f"stream-line.schema.json#/$defs/{command}", event))]
            is_result = isinstance(event, dict) and event.get("type") == "result"
            if is_result and i != len(lines):
                problems.append(f"line {i} is a result line before the last line")
            if i == len(lines):
                if not is_result:
                    problems.append("the last line is not the result line")
                elif isinstance(event.get("result"), dict):
                    ok = event["result"].get("ok")
    if isinstance(ok, bool) and exit_code != (0 if ok else 1):
        problems.append(f"exit status {exit_code} with ok {str(ok).lower()}")
    return problems


def check_mcp(schemas, record):
    """The problems of one MCP tool result: {"tool": name, "result": the answer's result}."""
    if not isinstance(record, dict) or not isinstance(record.get("result"), dict):
        return ["not a {tool, result} object"]
    ref = MCP_TOOLS.get(record.get("tool"))
    if ref is None:
        return [f"unknown tool {record.get('tool')!r}"]
    result = record["result"]
    if "structuredContent" not in result:
        return ["no structuredContent"]
    record_value = result["structuredContent"]
    problems = [f"structuredContent/{p}" for p in describe(schemas.errors(ref, record_value))]
    content = result.get("content")
    if not (isinstance(content, list) and len(content) == 1 and isinstance(content[0], dict)
            and content[0].get("type") == "text" and isinstance(content[0].get("text"), str)):
        problems.append("content is not exactly one text block")
    else:
        try:
            if load_json(content[0]["text"]) != record_value:
                problems.append("the text block differs from structuredContent")
        except ValueError as e:
            problems.append(f"the text block is not one JSON value: {e}")
    ok = record_value.get("ok") if isinstance(record_value, dict) else None
    if result.get("isError") is not (ok is not True):
        problems.append(f"isError {result.get('isError')!r} with ok {ok!r}")
    return problems


def shown(args):
    return " ".join(repr(a.decode("utf-8", "replace")[:40]) for a in args) or "(no arguments)"


def check_corpus(schemas, folder):
    """(problems, number of records, count per command) of a corpus folder."""
    problems, counts, total = [], {c: 0 for c in COMMANDS}, 0
    names = sorted(n for n in os.listdir(folder) if n.endswith(".run")) if os.path.isdir(folder) else []
    for name in names:
        try:
            args, exit_code, out = read_record(os.path.join(folder, name))
        except (ValueError, OSError) as e:
            problems.append(f"{name}: unreadable record: {e}")
            continue
        total += 1
        command = args[0].decode("utf-8", "replace") if args else None
        if command in counts:
            counts[command] += 1
        for p in check_output(schemas, args, exit_code, out):
            problems.append(f"{name} [halvo-cua {shown(args)}, exit {exit_code}]: {p}")
    tools = {t: 0 for t in MCP_TOOLS}
    mcp_names = sorted(n for n in os.listdir(folder) if n.endswith(".mcp")) if os.path.isdir(folder) else []
    for name in mcp_names:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                record = load_json(f.read().decode("utf-8"))
        except (ValueError, OSError) as e:
            problems.append(f"{name}: unreadable record: {e}")
            continue
        total += 1
        if isinstance(record, dict) and record.get("tool") in tools:
            tools[record["tool"]] += 1
        for p in check_mcp(schemas, record):
            problems.append(f"{name} [halvo-cua-mcp {record.get('tool') if isinstance(record, dict) else '?'}]: {p}")
    if total == 0:
        problems.append(f"the corpus {folder} is empty: run it with the end-to-end tests, which fill it")
    else:
        missing = [c for c in COMMANDS if counts[c] == 0]
        if missing:
            problems.append(f"the corpus has no output of: {', '.join(missing)}")
        missing_tools = [t for t in MCP_TOOLS if tools[t] == 0]
        if missing_tools:
            problems.append(f"the corpus has no MCP result of: {', '.join(missing_tools)}")
    counts.update(tools)
    return problems, total, counts


# ---- self-test -------------------------------------------------------------

STATUS_OK = {
    "ok": True, "app": "Halvo", "appPath": "/Applications/Halvo.app", "appRunning": False, "appExists": False,
    "stateFile": "/tmp/Halvo/user_info_v4.json", "stateSource": "env:HALVO_STATE_FILE",
    "selectedAppConfig": "emulator", "apiBaseURL": "https://127.0.0.1:1", "wsURL": "wss://127.0.0.1:1/api/v1/ws/global",
    "tokenAvailable": True, "currentDeviceId": "d1",
    "onlineDevices": [{"deviceId": "d1", "deviceName": "Desk", "isOnline": True, "executionStatus": "idle"}],
}
DEVICES_OK = {"ok": True, "devices": [{"deviceId": "d1", "isOnline": False}]}
RUN_OK = {"ok": True, "goal": "g", "taskId": "t", "historyId": "h", "deviceId": "d1", "status": "completed",
          "planUpdate": {"plan": [1]}, "warning": "w"}
RUN_TIMEOUT = {"ok": False, "goal": "g", "taskId": "t", "historyId": "h", "status": "running",
               "lastStatus": "running", "timedOut": True, "error": "timeout waiting for terminal history status"}
WATCH_FAILED = {"ok": False, "historyId": "h", "status": "failed", "lastStatus": "failed",
                "error": "task ended with status: failed"}
STOP_OK = {"ok": True, "taskId": "t", "historyId": "h", "status": "completed",
           "warning": "task already reached terminal status: completed"}
USAGE = {"error": "usage: halvo-cua <status|devices|run|watch|stop>", "ok": False}


def changed(doc, **fields):
    out = dict(doc)
    for k, v in fields.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


# (schema, correct record, wrong record, the path or key the rejection must name)
SCHEMA_CASES = [
    ("devices.schema.json", DEVICES_OK, changed(DEVICES_OK, ok="true"), "ok"),
    ("devices.schema.json", DEVICES_OK, changed(DEVICES_OK, color="red"), "color"),
    ("devices.schema.json", DEVICES_OK, changed(DEVICES_OK, devices=[]), "devices"),
    ("devices.schema.json", DEVICES_OK, changed(DEVICES_OK, devices=[{"deviceId": "d1", "isOnline": False, "deviceName": ""}]), "deviceName"),
    ("devices.schema.json", DEVICES_OK, changed(DEVICES_OK, error="boom"), "error"),
    ("devices.schema.json", DEVICES_OK, {"ok": False}, "error"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, token="secret"), "token"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, app=None), "app"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, appRunning=0), "appRunning"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, stateFile=""), "stateFile"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, stateSource=None), "stateSource"),
    ("status.schema.json", STATUS_OK, changed(STATUS_OK, onlineDevices=[{"deviceId": "d2", "isOnline": False}]), "isOnline"),
    ("run-result.schema.json#/$defs/run", RUN_OK, changed(RUN_OK, ok="true"), "ok"),
    ("run-result.schema.json#/$defs/run", RUN_OK, changed(RUN_OK, status="failed"), "status"),
    ("run-result.schema.json#/$defs/run", RUN_OK, changed(RUN_OK, planUpdate={}), "planUpdate"),
    ("run-result.schema.json#/$defs/run", RUN_OK, changed(RUN_OK, lastStatus="completed"), "lastStatus"),
    ("run-result.schema.json#/$defs/run", RUN_TIMEOUT, changed(RUN_TIMEOUT, timedOut=False), "timedOut"),
    ("run-result.schema.json#/$defs/run", RUN_TIMEOUT, changed(RUN_TIMEOUT, error="context canceled"), "error"),
    ("run-result.schema.json#/$defs/run", RUN_TIMEOUT, changed(RUN_TIMEOUT, task_id="t"), "task_id"),
    ("run-result.schema.json#/$defs/run", RUN_TIMEOUT, changed(RUN_TIMEOUT, historyId=None), "historyId"),
    ("run-result.schema.json#/$defs/watch", WATCH_FAILED, changed(WATCH_FAILED, taskId="t"), "taskId"),
    ("run-result.schema.json#/$defs/watch", WATCH_FAILED, changed(WATCH_FAILED, error=None), "error"),
    ("run-result.schema.json#/$defs/stop", STOP_OK, changed(STOP_OK, goal="g"), "goal"),
    ("command-error.schema.json", USAGE, changed(USAGE, ok=True), "ok"),
    ("command-error.schema.json", USAGE, changed(USAGE, error="usage"), "error"),
    ("command-error.schema.json", USAGE, changed(USAGE, help="x"), "help"),
    ("stream-line.schema.json#/$defs/run", {"type": "result", "result": RUN_OK},
     {"type": "result", "result": changed(RUN_OK, ok="true")}, "ok"),
    ("stream-line.schema.json#/$defs/run", {"type": "history_status", "historyId": "h", "status": "running"},
     {"type": "history_status", "historyId": "h", "status": "running", "bogus": 1}, "bogus"),
    ("stream-line.schema.json#/$defs/run", {"type": "task_created", "goal": "g", "taskId": "t", "historyId": "h"},
     {"type": "task_created", "goal": "g", "taskId": "", "historyId": "h"}, "taskId"),
    ("stream-line.schema.json#/$defs/run", {"type": "ws_status", "taskId": "t", "status": "planning"},
     {"type": "progress", "taskId": "t", "status": "planning"}, "type"),
    ("stream-line.schema.json#/$defs/run", {"type": "plan_update", "taskId": "t", "payload": {"plan": []}},
     {"type": "plan_update", "taskId": "t", "payload": {}}, "payload"),
    ("stream-line.schema.json#/$defs/watch", {"type": "history_status", "historyId": "h", "status": "running"},
     {"type": "history_status", "historyId": "h", "status": "running", "taskId": "t"}, "taskId"),
    ("stream-line.schema.json#/$defs/watch", {"type": "result", "result": WATCH_FAILED},
     {"type": "warning", "taskId": "t", "historyId": "h", "message": "m"}, "type"),
    ("stream-line.schema.json#/$defs/stop", {"type": "result", "result": STOP_OK},
     {"type": "result", "result": STOP_OK, "status": "completed"}, "status"),
]


def doc(value):
    return (json.dumps(value, indent=2) + "\n").encode()


def lines(*values):
    return "".join(json.dumps(v, separators=(",", ":")) + "\n" for v in values).encode()


# (arguments, exit status, stdout, a word the problem must contain; None: no problem)
OUTPUT_CASES = [
    (["devices"], 0, doc(DEVICES_OK), None),
    (["devices"], 1, doc(DEVICES_OK), "exit status 1 with ok true"),
    ([], 1, doc(USAGE), None),
    (["Run"], 1, doc({"error": "unknown command: Run", "ok": False}), None),
    (["run", "--stream"], 0, lines({"type": "task_created", "goal": "g", "taskId": "t", "historyId": "h"},
                                   {"type": "result", "result": RUN_OK}), None),
    (["run", "--stream"], 0, lines({"type": "result", "result": RUN_OK},
                                   {"type": "history_status", "historyId": "h", "status": "x"}), "before the last line"),
    (["run", "--stream"], 0, lines({"type": "history_status", "historyId": "h", "status": "x"}), "last line is not"),
    (["watch"], 1, doc(WATCH_FAILED) + doc(WATCH_FAILED), "not one JSON document"),
    (["status"], 1, b"", "empty"),
    (["status"], 0, doc(STATUS_OK)[:-1], "newline"),
    (["devices"], 0, b'{\n  "ok": true,\n  "ok": true\n}\n', "duplicate"),
    (["devices"], 1, b'{\n  "ok": false,\n  "error": "\xff"\n}\n', "UTF-8"),
    (["status"], 0, lines(STATUS_OK), "not one indented document"),
    (["stop", "--stream"], 0, lines({"type": "result", "result": changed(STOP_OK, goal="g")}), "goal"),
]


def mcp_result(record, is_error=None, text=None):
    ok = record.get("ok") is True
    return {"content": [{"type": "text", "text": text if text is not None else json.dumps(record)}],
            "structuredContent": record, "isError": (not ok) if is_error is None else is_error}


# (MCP record, a word the problem must contain; None: no problem)
MCP_CASES = [
    ({"tool": "run_task", "result": mcp_result(RUN_OK)}, None),
    ({"tool": "watch_task", "result": mcp_result(WATCH_FAILED)}, None),
    ({"tool": "stop_task", "result": mcp_result(changed(STOP_OK, goal="g"))}, "goal"),
    ({"tool": "run_task", "result": mcp_result(RUN_OK, is_error=True)}, "isError"),
    ({"tool": "get_status", "result": mcp_result(STATUS_OK, text=json.dumps(DEVICES_OK))}, "differs"),
    ({"tool": "list_devices", "result": {"content": [], "isError": False}}, "structuredContent"),
    ({"tool": "rm_rf", "result": mcp_result(DEVICES_OK)}, "unknown tool"),
]


def self_test(schemas):
    failures = []
    for record, word in MCP_CASES:
        problems = check_mcp(schemas, record)
        if word is None and problems:
            failures.append(f"MCP {record['tool']}: a correct result is rejected: {problems}")
        elif word is not None and not any(word in p for p in problems):
            failures.append(f"MCP {record['tool']}: expected a problem naming {word!r}, got {problems}")
    for ref, good, bad, names in SCHEMA_CASES:
        if schemas.errors(ref, good):
            failures.append(f"{ref}: the correct record {good} is rejected: {describe(schemas.errors(ref, good))}")
        errors = schemas.errors(ref, bad)
        text = "\n".join(describe(errors)) + "\n" + "\n".join("/".join(map(str, e.absolute_path)) for e in errors)
        if not errors:
            failures.append(f"{ref}: the wrong record {bad} is accepted")
        elif names not in text:
            failures.append(f"{ref}: {bad} is rejected, but not for {names!r}: {describe(errors)}")
    for args, exit_code, out, word in OUTPUT_CASES:
        problems = check_output(schemas, [a.encode() for a in args], exit_code, out)
        if word is None and problems:
            failures.append(f"{args} {out[:60]!r}: a correct output is rejected: {problems}")
        elif word is not None and not any(word in p for p in problems):
            failures.append(f"{args} {out[:60]!r}: expected a problem naming {word!r}, got {problems}")
    # The corpus as a whole: records written as the test support writes them.
    with tempfile.TemporaryDirectory() as folder:
        if not any("empty" in p for p in check_corpus(schemas, folder)[0]):
            failures.append("an empty corpus passes")
        for i, (args, exit_code, out, _) in enumerate(OUTPUT_CASES[:2]):
            with open(os.path.join(folder, f"1-{i}.run"), "wb") as f:
                f.write(f"{exit_code}\n{len(args)}\n".encode())
                for a in args:
                    f.write(f"{len(a.encode())}\n".encode() + a.encode())
                f.write(out)
        problems, total, _ = check_corpus(schemas, folder)
        if total != 2 or not any("1-1.run" in p and "exit status 1" in p for p in problems):
            failures.append(f"a corpus with a wrong exit status passes: {problems}")
        if not any("no output of: status, run, watch, stop" in p for p in problems):
            failures.append(f"a corpus without status, run, watch and stop passes: {problems}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--schemas", required=True, help="the folder of the *.schema.json files")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--corpus", help="the folder the end-to-end tests filled")
    group.add_argument("--self-test", action="store_true", help="show that wrong records are rejected")
    opts = parser.parse_args()
    schemas = Schemas(opts.schemas)
    if opts.self_test:
        failures = self_test(schemas)
        for f in failures:
            print("FAIL", f)
        print(f"{len(SCHEMA_CASES)} schema cases, {len(OUTPUT_CASES)} output cases, {len(MCP_CASES)} MCP cases: "
              f"{'all as expected' if not failures else f'{len(failures)} not as expected'}")
        return 1 if failures else 0
    problems, total, counts = check_corpus(schemas, opts.corpus)
    for p in problems:
        print("FAIL", p)
    print(f"{total} outputs ({', '.join(f'{c} {n}' for c, n in counts.items())}): "
          f"{'all match their schemas' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
