"""Report parsing: a JUnit XML document or Allure NDJSON lines into results.

Each result keeps the case key as written (or None), so that matching can tell
a missing key from a malformed one.
"""

from __future__ import annotations

import dataclasses
import json
import re
import xml.etree.ElementTree as ElementTree

from .apierror import ApiError

CASE_KEY = re.compile(r"VLM-C[0-9]+")
JUNIT_PROPERTY = "valmor.case"
ALLURE_LABEL = "valmor_case"


@dataclasses.dataclass
class Result:
    name: str
    status: str  # passed, failed or skipped
    key: str | None  # case key as written in the report, None when there is none


def _local(tag) -> str:
    if not isinstance(tag, str):  # comments and processing instructions
        return ""
    return tag.rsplit("}", 1)[-1]


def _key_in(*texts) -> str | None:
    for text in texts:
        if text:
            found = CASE_KEY.search(text)
            if found:
                return found.group(0)
    return None


def _text(value) -> str:
    return value if isinstance(value, str) else ""


def parse_junit(body: bytes) -> list[Result]:
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError as err:
        raise ApiError(400, "invalid_report", f"malformed JUnit XML: {err}") from None
    if _local(root.tag) not in ("testsuites", "testsuite"):
        raise ApiError(400, "invalid_report",
                       f"root <{_local(root.tag)}> is not JUnit (want <testsuites>)")
    return [_junit_case(case) for case in root.iter() if _local(case.tag) == "testcase"]


def _junit_case(case) -> Result:
    children = {_local(child.tag) for child in case}
    if "skipped" in children:
        status = "skipped"
    elif children & {"failure", "error"}:
        status = "failed"
    else:
        status = "passed"
    name = case.get("name") or case.get("classname") or ""
    key = None
    for props in case:
        if _local(props.tag) != "properties":
            continue
        for prop in props:
            if _local(prop.tag) == "property" and prop.get("name") == JUNIT_PROPERTY:
                key = (prop.get("value") or prop.text or "").strip()
    if key is None:
        key = _key_in(case.get("name"), case.get("classname"))
    return Result(name, status, key)


def parse_allure(body: bytes) -> list[Result]:
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as err:
        raise ApiError(400, "invalid_report", f"NDJSON is not UTF-8: {err}") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    results = []
    for number, line in enumerate(lines, 1):
        try:
            item = json.loads(line)
        except ValueError as err:
            raise ApiError(400, "invalid_report", f"line {number}: not JSON: {err}") from None
        if not isinstance(item, dict):
            raise ApiError(400, "invalid_report", f"line {number}: not a JSON object")
        results.append(_allure_result(item))
    return results


def _allure_result(item: dict) -> Result:
    name = _text(item.get("name")) or _text(item.get("fullName"))
    status = {"passed": "passed", "failed": "failed", "broken": "failed"}.get(
        _text(item.get("status")), "skipped")
    key = None
    labels = item.get("labels")
    for label in labels if isinstance(labels, list) else []:
        if isinstance(label, dict) and label.get("name") == ALLURE_LABEL:
            key = _text(label.get("value")).strip()
    if key is None:
        key = _key_in(_text(item.get("name")), _text(item.get("fullName")))
    return Result(name, status, key)
