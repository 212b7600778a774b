#!/usr/bin/env python3
"""Writes the Luminance connector's operations table (src/tools/connectors/luminance/operations.json).

    tools/make_luminance_operations.py <openapi.yml> <operations.json>

The input is the OpenAPI 3.0 description of the service's public API, version 1.5. The build never runs this
script: the table it writes is committed, and that file is what the build embeds. Run it by hand only to
rebuild the table, and review the difference.

Rules (the table's README says why):
- every operation of the description becomes one row; the rows come out in the order of NAMES;
- the name is the title (the operation's summary) in snake_case, except for the titles in RENAMED;
- the description is the operation's own documentation paragraph, an empty line and "METHOD /path", or
  "METHOD /path" alone when the operation has no paragraph;
- path parameters come first, in the order of their placeholders, typed {"type": "integer"} and required;
- the eighteen document-annotation operations the description lacks (create, bulk update, bulk delete, get,
  update and delete, in their project, folder and task-review forms) are written by the pattern of their
  siblings, with method and path alone as description, since no documentation of them is at hand;
- the annotation lists and their bulk updates take the ten filters of ANNOTATION_FILTERS, the bulk deletions
  the same without "pretty" (it only shapes an answer, and a deletion answers with none); the annotation-text
  reads take their ids as an array of integers;
- BULK names the operations that change or delete every record their filters match;
- the table's "non_filter_query_names" are the query parameters of NON_FILTER_QUERY_NAMES, those the description
  has for paging and for shaping an answer (it has none for sorting), each checked to be a query parameter of the
  description;
- every annotation operation carries the tag "Document Annotations";
- schemas are written with their members in ascending order of key; two spaces of indentation, CR LF line ends
  and a final CR LF.
"""

import json
import re
import sys

import yaml

NAMES = """
get_system_data list_users get_user_by_id get_current_user_user_associated_with_authentication_token
list_project_users get_project_user_by_id list_annotation_types get_annotation_type_by_id list_annotation_sources
create_annotation_source update_annotation_sources_by_filter get_annotation_source update_annotation_source
list_annotation_source_relations create_annotation_source_relation get_annotation_source_relation
update_annotation_source_relation aggregated_search search_documents search_matters
list_projects_authenticated_user_can_access get_project_by_id list_folders create_folder update_folders_by_filter
delete_folders_by_filter get_folder update_folder delete_folder upload_document_into_folder list_documents_in_folder
delete_documents_in_folder_by_filter get_document_in_folder delete_document_in_folder
list_document_annotations_folder_scoped_path create_document_annotations_folder_scoped_path
update_document_annotations_by_filter_folder_scoped_path delete_document_annotations_by_filter_folder_scoped_path
get_document_annotation_folder_scoped_path update_document_annotation_folder_scoped_path
delete_document_annotation_folder_scoped_path retrieve_annotation_text_folder_scoped_path
download_document_file_folder_scoped_path list_documents_in_project delete_documents_by_filter get_document
delete_single_document download_document_data_file start_traffic_light_analysis_for_document
list_document_annotations create_document_annotations update_document_annotations_by_filter
delete_document_annotations_by_filter get_document_annotation update_document_annotation delete_document_annotation
retrieve_annotation_text list_document_notes get_document_note list_document_templates_in_project
get_document_template_by_id get_document_template_fields_for_contract_creation
create_contract_matter_generated_document_from_template list_matters create_matter_alternate_to_matters_create
update_matters_by_filter delete_matters_by_filter create_matter_and_optional_annotations_and_version get_matter
update_matter delete_matter list_matter_annotations create_matter_annotation update_matter_annotations_by_filter
delete_matter_annotations_by_filter get_matter_annotation update_matter_annotation delete_matter_annotation
list_matter_relations create_relation delete_relations_by_filter get_relation delete_relation list_matter_events
list_matter_versions list_assignable_users_for_version assign_version_to_user add_document_as_attachment_to_matter
list_tasks_including_knowledge_banks get_task create_knowledge_bank_from_template_and_generate_positions
list_task_reviews create_task_review update_multiple_task_reviews_by_filter get_task_review update_task_review
get_task_review_analysis_results list_documents_for_task_reviews delete_multiple_documents_in_task_reviews
get_document_in_task_review delete_document_in_task_review download_document_file_task_review_path
list_document_annotations_task_scoped_path create_document_annotations_task_scoped_path
update_document_annotations_by_filter_task_scoped_path delete_document_annotations_by_filter_task_scoped_path
get_document_annotation_task_scoped_path update_document_annotation_task_scoped_path
delete_document_annotation_task_scoped_path retrieve_annotation_text_task_review_path list_workflows get_workflow
""".split()

# Titles whose name drops or shortens words.
RENAMED = {
    "Get current user (the user associated with the authentication token)":
        "get_current_user_user_associated_with_authentication_token",
    "List projects the authenticated user can access": "list_projects_authenticated_user_can_access",
    "Upload a document into a folder": "upload_document_into_folder",
    "List documents in a project": "list_documents_in_project",
    "Start traffic light analysis for a document": "start_traffic_light_analysis_for_document",
    "Assign a version to a user": "assign_version_to_user",
    "Add a document as attachment to matter": "add_document_as_attachment_to_matter",
    "List document annotations (task review path)": "list_document_annotations_task_scoped_path",
}

BULK = {
    "update_annotation_sources_by_filter", "update_folders_by_filter", "delete_folders_by_filter",
    "delete_documents_in_folder_by_filter", "delete_documents_by_filter", "update_matters_by_filter",
    "delete_matters_by_filter", "update_matter_annotations_by_filter", "delete_matter_annotations_by_filter",
    "delete_relations_by_filter", "update_multiple_task_reviews_by_filter",
    "delete_multiple_documents_in_task_reviews",
    "update_document_annotations_by_filter", "delete_document_annotations_by_filter",
    "update_document_annotations_by_filter_folder_scoped_path",
    "delete_document_annotations_by_filter_folder_scoped_path",
    "update_document_annotations_by_filter_task_scoped_path",
    "delete_document_annotations_by_filter_task_scoped_path",
}

# The description's query parameters that page through an answer or shape it rather than select records, each with
# what the description shows of it: a bulk change's pair of one of these names narrows nothing. The description has
# no parameter that sorts.
NON_FILTER_QUERY_NAMES = {
    "limit": "paging: described as \"Maximum number of objects to return\"",
    "offset": "paging: described as \"Number of objects to skip (pagination)\"",
    "groupBy": "shaping: the aggregated search's grouping of its answer, \"One of `documents` or `matters`\"",
    "fullParagraph": "shaping: a \"true\"/\"false\" switch of the annotation-text reads, beside the ids they read",
    "pretty": "shaping: a \"true\"/\"false\" switch of the annotation list, beside its filters",
}

ANNOTATION_TAG = "Document Annotations"

# The three forms of the document-annotation operations: (name suffix, title suffix, documents path).
ANNOTATION_FORMS = [
    ("_folder_scoped_path", " (folder-scoped path)", "/api2/projects/{project_id}/folders/{folder_id}/documents"),
    ("", "", "/api2/projects/{project_id}/documents"),
    ("_task_scoped_path", " (task-scoped path)", "/api2/projects/{project_id}/tasks/{task_id}/reviews/documents"),
]

STRING = {"type": "string"}
INTEGER = {"type": "integer"}
BOOLEAN = {"type": "boolean"}
ANNOTATION_FILTERS = [
    ("id", INTEGER),
    ("created_at", {"type": "string", "format": "date-time"}),
    ("created_by", INTEGER),
    ("document_id", INTEGER),
    ("type", STRING),
    ("roles", {"type": "array", "items": STRING}),
    ("content", STRING),
    ("state", STRING),
    ("pre_built", BOOLEAN),
    ("pretty", BOOLEAN),
]
ANNOTATION_IDS = {"type": "array", "items": INTEGER}


def snake_case(title):
    return re.sub(r"[^a-z0-9]+", "_", title.lower()).strip("_")


def sorted_schema(value):
    if isinstance(value, dict):
        return {key: sorted_schema(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [sorted_schema(element) for element in value]
    return value


def resolve(document, value):
    """The value with every local $ref replaced by what it points at."""
    if isinstance(value, dict):
        if "$ref" in value:
            target = document
            for part in value["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return resolve(document, target)
        return {key: resolve(document, element) for key, element in value.items()}
    if isinstance(value, list):
        return [resolve(document, element) for element in value]
    return value


def param(name, location, schema, required, description=None):
    row = {"name": name, "in": location}
    if description is not None:
        row["description"] = description
    row["schema"] = sorted_schema(schema)
    row["required"] = required
    return row


def path_params(path):
    return [param(name, "path", INTEGER, True) for name in re.findall(r"{([^}]+)}", path)]


def operation(name, title, paragraph, method, path, tag, query, body, response):
    description = f"{method} {path}"
    if paragraph:
        description = paragraph.strip() + "\n\n" + description
    return {
        "name": name,
        "title": title,
        "description": description,
        "method": method,
        "path": path,
        "tag": tag,
        "params": path_params(path) + query,
        "bulk": name in BULK,
        "body": body,
        "response": response,
    }


def from_reference(document):
    rows = {}
    for path, item in document["paths"].items():
        for method, entry in item.items():
            entry = resolve(document, entry)
            title = entry["summary"]
            name = RENAMED.get(title, snake_case(title))
            query = [
                param(p["name"], "query", p["schema"], p.get("required", False), p.get("description"))
                for p in entry.get("parameters", [])
                if p["in"] == "query"
            ]
            declared_path = [p["name"] for p in entry.get("parameters", []) if p["in"] == "path"]
            placeholders = re.findall(r"{([^}]+)}", path)
            if sorted(declared_path) != sorted(placeholders):
                raise SystemExit(f"{name}: path parameters {declared_path} do not match {path}")
            for p in entry.get("parameters", []):
                if p["in"] == "path" and p["schema"] != INTEGER:
                    raise SystemExit(f"{name}: path parameter {p['name']} is not an integer")
            body = None
            if "requestBody" in entry:
                content = entry["requestBody"]["content"]
                required = entry["requestBody"].get("required", False)
                if "application/json" in content:
                    body = {"kind": "json", "required": required,
                            "schema": sorted_schema(content["application/json"]["schema"])}
                elif "application/octet-stream" in content:
                    body = {"kind": "binary", "required": required}
                else:
                    raise SystemExit(f"{name}: unknown body {list(content)}")
            ok = entry["responses"].get("200", {}).get("content", {})
            response = "binary" if "application/octet-stream" in ok else "json"
            if name in rows:
                raise SystemExit(f"{name} twice")
            rows[name] = operation(name, title, entry.get("description"), method.upper(), path, entry["tags"][0],
                                   query, body, response)
    return rows


def non_filter_query_names(document):
    """NON_FILTER_QUERY_NAMES, sorted, once each is found as a query parameter of the description."""
    declared = set()
    for item in document["paths"].values():
        for entry in item.values():
            declared.update(p["name"] for p in resolve(document, entry).get("parameters", []) if p["in"] == "query")
    missing = sorted(set(NON_FILTER_QUERY_NAMES) - declared)
    if missing:
        raise SystemExit(f"non-filter query names {missing} are no query parameter of the description")
    return sorted(NON_FILTER_QUERY_NAMES)


def annotation_operations(rows):
    """The annotation list and text reads rewritten with their filters, and the eighteen missing siblings."""
    filters = [param(name, "query", schema, False) for name, schema in ANNOTATION_FILTERS]
    deletion_filters = [p for p in filters if p["name"] != "pretty"]
    json_body = {"kind": "json", "required": True, "schema": {"type": "object"}}
    for name_suffix, title_suffix, documents in ANNOTATION_FORMS:
        many = documents + "/{document_id}/annotations"
        one = many + "/{annotation_id}"
        list_name = "list_document_annotations" + name_suffix
        rows[list_name]["params"] = path_params(many) + filters
        text_name = next(n for n in rows if n.startswith("retrieve_annotation_text") and
                         rows[n]["path"] == many + "/annotationText")
        for p in rows[text_name]["params"]:
            if p["name"] == "id":
                p["schema"] = sorted_schema(ANNOTATION_IDS)
        for read in (list_name, text_name):
            rows[read]["tag"] = ANNOTATION_TAG
        new = [
            ("create_document_annotations", "Create document annotations", "POST", many, [], json_body),
            ("update_document_annotations_by_filter", "Update document annotations by filter", "PATCH", many,
             filters, json_body),
            ("delete_document_annotations_by_filter", "Delete document annotations by filter", "DELETE", many,
             deletion_filters, None),
            ("get_document_annotation", "Get document annotation", "GET", one, [], None),
            ("update_document_annotation", "Update document annotation", "PATCH", one, [], json_body),
            ("delete_document_annotation", "Delete document annotation", "DELETE", one, [], None),
        ]
        for base, title, method, path, query, body in new:
            name = base + name_suffix
            rows[name] = operation(name, title + title_suffix, None, method, path, ANNOTATION_TAG,
                                   json.loads(json.dumps(query)), body, "json")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        document = yaml.safe_load(f)
    rows = from_reference(document)
    annotation_operations(rows)
    if sorted(rows) != sorted(NAMES) or len(NAMES) != len(set(NAMES)):
        missing = sorted(set(NAMES) - set(rows))
        extra = sorted(set(rows) - set(NAMES))
        raise SystemExit(f"names differ: missing {missing}, extra {extra}")
    for name in BULK:
        if name not in rows:
            raise SystemExit(f"bulk operation {name} is not in the table")
    table = {"api_version": document["info"]["version"], "non_filter_query_names": non_filter_query_names(document),
             "operations": [rows[name] for name in NAMES]}
    text = json.dumps(table, indent=2, ensure_ascii=False).replace("\n", "\r\n") + "\r\n"
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
