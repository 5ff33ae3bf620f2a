-- easy_vat_url: VAT returns are filed through the portal for entrepreneurs,
-- so rows holding either earlier default move to its login page.

UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers'
WHERE key = 'easy_vat_url'
  AND value IN ('https://mijn.belastingdienst.nl/mbd-pmb/pmb.html',
                'https://www.belastingdienst.nl/wps/wcm/connect/nl/btw/btw');
