"""The DOCX road through the page's bridge in the real window: bind, import
(miss, then hit), change, delete, recover from the cache."""
import os
import tempfile
import unittest
import zipfile

from chat_helpers import wait_interactive
from webdriver import AppSession

SOURCE = 'k-1700000000000-abc123'


def write_docx(path, *paragraphs):
    body = ''.join(f'<w:p><w:r><w:t>{text}</w:t></w:r></w:p>' for text in paragraphs)
    xml = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
           f'<w:body>{body}</w:body></w:document>')
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as archive:
        archive.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types/>')
        archive.writestr('word/document.xml', xml)


class DocumentWindowTest(unittest.TestCase):
    def test_bind_import_change_delete_recover(self):
        home = tempfile.mkdtemp(prefix='vantor-e2e-')
        folder = os.path.join(home, 'fonti')
        os.makedirs(folder)
        docx = os.path.join(folder, 'Relazione.docx')
        write_docx(docx, 'Primo paragrafo', 'Secondo paragrafo')
        pick_file = os.path.join(home, 'pick')
        with open(pick_file, 'w') as out:
            out.write(folder)
        app = AppSession(home=home, extra_env={'VANTOR_TEST_PICK_FILE': pick_file})
        app.owns_home = True
        try:
            # Start-up narrows the picked folders to the page's sources; a
            # pick made before then would be taken back.
            self.assertTrue(wait_interactive(app))
            self.assertEqual(app.invoke('bind_orlume_source_folder', {'sourceId': SOURCE, 'folderPath': folder}),
                             ('err', 'Cartella Orlume non autorizzata'))
            self.assertEqual(app.invoke('plugin:dialog|open', {'options': {'directory': True, 'recursive': True}}),
                             ('ok', folder))

            kind, binding = app.invoke('bind_orlume_source_folder', {'sourceId': SOURCE, 'folderPath': folder})
            self.assertEqual(kind, 'ok', binding)
            self.assertEqual(list(binding), ['schemaVersion', 'sourceId', 'folderPath'])

            kind, first = app.invoke('import_docx_for_orlume', {'path': docx, 'sourceId': SOURCE})
            self.assertEqual(kind, 'ok', first)
            self.assertEqual(list(first), ['text', 'cachedTextPath', 'cacheHit', 'documentId', 'sourceId',
                                           'originalPath', 'originalSha256'])
            self.assertFalse(first['cacheHit'])
            self.assertIn('Primo paragrafo', first['text'])
            self.assertTrue(first['documentId'].startswith('doc-'))

            kind, second = app.invoke('import_docx_for_orlume', {'path': docx, 'sourceId': SOURCE})
            self.assertTrue(second['cacheHit'])
            self.assertEqual(second['documentId'], first['documentId'])

            write_docx(docx, 'Testo cambiato')
            kind, changed = app.invoke('import_docx_for_orlume', {'path': docx, 'sourceId': SOURCE})
            self.assertEqual(kind, 'ok', changed)
            self.assertNotEqual(changed['originalSha256'], first['originalSha256'])
            self.assertEqual(changed['documentId'], first['documentId'])

            os.remove(docx)
            kind, recovered = app.invoke('recover_registered_docx_for_orlume', {'sourceId': SOURCE, 'folderPath': folder})
            self.assertEqual(kind, 'ok', recovered)
            self.assertEqual(len(recovered), 1)
            self.assertEqual(recovered[0]['originalStatus'], 'missing')
            self.assertIn('Testo cambiato', recovered[0]['text'])
            self.assertIsNone(recovered[0]['cacheError'])

            self.assertEqual(app.invoke('import_docx_for_orlume', {'path': '/etc/passwd.docx', 'sourceId': SOURCE}),
                             ('err', 'Documento fuori dalle cartelle autorizzate'))
        finally:
            app.close()
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
