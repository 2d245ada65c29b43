"""What the host adds around the modules for safety: API docs off by default."""

from __future__ import annotations

import re

import pytest
from fastapi.testclient import TestClient

pytest.importorskip("mirevo.routes.inbound_hooks")

from mirevo import app as host_app  # noqa: E402

LOCAL = "http://127.0.0.1:8000"


def local_client(api_docs: bool | None = None) -> TestClient:
    return TestClient(host_app.create_app(api_docs), base_url=LOCAL, client=("127.0.0.1", 50000))


# --- API docs ------------------------------------------------------------------------------------


@pytest.mark.parametrize("setting", [None, "", "0", "no", "off", "false"])
def test_api_docs_are_not_served_by_default(monkeypatch: pytest.MonkeyPatch, setting: str | None) -> None:
    if setting is None:
        monkeypatch.delenv(host_app.API_DOCS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(host_app.API_DOCS_VARIABLE, setting)
    with local_client() as client:
        for path in ("/docs", "/redoc", "/docs/oauth2-redirect"):
            assert client.get(path).status_code == 404, path
        schema = client.get("/openapi.json")
        assert schema.status_code == 200
        assert "/whatsapp/incoming/text" in schema.json()["paths"]


@pytest.mark.parametrize("setting", ["1", "true", "Yes", "on"])
def test_api_docs_opt_in_loads_pinned_scripts_only(monkeypatch: pytest.MonkeyPatch, setting: str) -> None:
    monkeypatch.setenv(host_app.API_DOCS_VARIABLE, setting)
    with local_client() as client:
        pages = {path: client.get(path) for path in ("/docs", "/redoc")}
        assert client.get("/openapi.json").status_code == 200
    for path, page in pages.items():
        assert page.status_code == 200, path
        assert "/openapi.json" in page.text
        outside = re.findall(r"""(?:src|href)=["']?(https?://[^"'\s>]+)""", page.text)
        assert outside, path
        for url in outside:
            # Every script and style sheet names one exact release.
            assert re.search(r"@\d+\.\d+\.\d+/", url), url
        assert "fastapi.tiangolo.com" not in page.text  # no icon fetched from elsewhere either
    assert f"swagger-ui-dist@{host_app.SWAGGER_UI_VERSION}/swagger-ui-bundle.js" in pages["/docs"].text
    assert f"redoc@{host_app.REDOC_VERSION}/bundles/redoc.standalone.js" in pages["/redoc"].text
