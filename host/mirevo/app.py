"""The assistant's web application: the bridge's webhooks plus a health check.

Run with ``mirevo serve`` or ``uvicorn mirevo.app:app``.

The interactive API docs (/docs, /redoc) are off unless MIREVO_API_DOCS=1: their pages
load scripts from a public CDN into the API's own origin, where a same-origin request
carries no Origin header. When turned on, the scripts are pinned to exact releases.
The schema itself stays at /openapi.json.

Requests to the voice webhook run marked as such (``mirevo.core.message_kind``), so that the
interpreter, which is handed only sender and text, can answer a voice note with one.
"""

from __future__ import annotations

import os

from fastapi import FastAPI
from fastapi.openapi.docs import get_redoc_html, get_swagger_ui_html
from fastapi.responses import HTMLResponse
from fastapi.routing import APIRoute
from starlette.types import ASGIApp, Receive, Scope, Send

from mirevo.core import message_kind

API_DOCS_VARIABLE = "MIREVO_API_DOCS"
SWAGGER_UI_VERSION = "5.31.0"
REDOC_VERSION = "2.1.5"
_CDN = "https://cdn.jsdelivr.net/npm"
_NO_ICON = "data:,"  # no favicon fetched from anywhere


def api_docs_wanted() -> bool:
    """Whether MIREVO_API_DOCS asks for /docs and /redoc ("1", "true", "yes" or "on")."""
    return os.environ.get(API_DOCS_VARIABLE, "").strip().lower() in ("1", "true", "yes", "on")


def create_app(api_docs: bool | None = None) -> FastAPI:
    """The app; ``api_docs`` None means: as MIREVO_API_DOCS says."""
    from mirevo.routes.inbound_hooks import handle_incoming_audio_message, router

    app = FastAPI(title="mirevo", docs_url=None, redoc_url=None)
    app.include_router(router)
    voice_paths = {route.path for route in router.routes
                   if isinstance(route, APIRoute) and route.endpoint is handle_incoming_audio_message}
    app.add_middleware(_MarkVoiceMessages, paths=frozenset(voice_paths))

    @app.get("/health")
    async def health() -> dict[str, str]:
        return {"status": "ok"}

    if api_docs_wanted() if api_docs is None else api_docs:
        _add_api_docs(app)
    return app


class _MarkVoiceMessages:
    """Runs the requests to ``paths`` (the voice webhook), their background tasks included,
    inside ``message_kind.voice_message()``."""

    def __init__(self, app: ASGIApp, paths: frozenset[str]) -> None:
        self.app = app
        self.paths = paths

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and scope["path"] in self.paths:
            with message_kind.voice_message():
                await self.app(scope, receive, send)
        else:
            await self.app(scope, receive, send)


def _add_api_docs(app: FastAPI) -> None:
    openapi_url = app.openapi_url or "/openapi.json"

    @app.get("/docs", include_in_schema=False)
    async def swagger_ui() -> HTMLResponse:
        return get_swagger_ui_html(
            openapi_url=openapi_url,
            title=f"{app.title} - Swagger UI",
            swagger_js_url=f"{_CDN}/swagger-ui-dist@{SWAGGER_UI_VERSION}/swagger-ui-bundle.js",
            swagger_css_url=f"{_CDN}/swagger-ui-dist@{SWAGGER_UI_VERSION}/swagger-ui.css",
            swagger_favicon_url=_NO_ICON,
        )

    @app.get("/redoc", include_in_schema=False)
    async def redoc() -> HTMLResponse:
        return get_redoc_html(
            openapi_url=openapi_url,
            title=f"{app.title} - ReDoc",
            redoc_js_url=f"{_CDN}/redoc@{REDOC_VERSION}/bundles/redoc.standalone.js",
            redoc_favicon_url=_NO_ICON,
            with_google_fonts=False,
        )


app = create_app()
